// The POWER8 backend: the vector crypto instructions vcipher/vcipherlast and
// vncipher/vncipherlast for single blocks, the CBC encryption chain and CBC decryption eight
// blocks at a time.
//
// power8.cpp is built with the vector crypto flags; see key_schedule.hpp for why what it
// includes has internal linkage.
#pragma once

namespace quarlock {

// Whether the operating system reports the vector crypto instructions.
bool cpu_has_power8_crypto();

}  // namespace quarlock
