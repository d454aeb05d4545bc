// The ARM backends, on aarch64 and on 32-bit ARM (AArch32): the Crypto Extensions' AES
// instructions (armv8.cpp) and the vector-permute cipher over NEON (neon.cpp).
//
// armv8.cpp and, on 32-bit ARM, neon.cpp are built with their own instruction-set flags; see
// key_schedule.hpp for why what they include has internal linkage.
#pragma once

namespace quarlock {

// Whether the operating system reports the AES instructions.
bool cpu_has_armv8_aes();

// Whether NEON is there: always on aarch64, reported by the operating system on 32-bit ARM,
// where Debian's armhf baseline (VFPv3-D16) lacks it.
bool cpu_has_neon();

#if defined(__arm__)
// Clears q0 to q15 (all 32 double registers); in neon.cpp, the one file built for NEON. Only
// where cpu_has_neon().
void clear_neon_registers();
#endif

}  // namespace quarlock
