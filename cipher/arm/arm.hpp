// The ARMv8 backend: the Crypto Extensions' AESE/AESMC and AESD/AESIMC for single blocks, the CBC
// encryption chain and CBC decryption eight blocks at a time.
//
// armv8.cpp is built with the crypto extension flag; see key_schedule.hpp for why what it
// includes has internal linkage.
#pragma once

namespace quarlock {

// Whether the operating system reports the AES instructions.
bool cpu_has_armv8_aes();

}  // namespace quarlock
