// ARM processor features, and clearing the vector registers. The AES instructions (and on 32-bit
// ARM, NEON) are reported by the kernel: getauxval on Linux, elf_aux_info on FreeBSD and OpenBSD,
// sysctl on macOS; elsewhere they count as absent, and the NEON backend (aarch64) or ct64 runs.
#if QUARLOCK_HAVE_GETAUXVAL || QUARLOCK_HAVE_ELF_AUX_INFO
#include <sys/auxv.h>
#if __has_include(<asm/hwcap.h>)
#include <asm/hwcap.h>
#endif
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cstddef>

#include "arm/arm.hpp"
#include "backend.hpp"

// The kernel's bits: aarch64 reports AES in AT_HWCAP; 32-bit ARM reports NEON in AT_HWCAP and
// the ARMv8 AES instructions in AT_HWCAP2.
#if defined(__aarch64__)
#ifndef HWCAP_AES
#define HWCAP_AES (1 << 3)
#endif
#else
#ifndef HWCAP_NEON
#define HWCAP_NEON (1 << 12)
#endif
#ifndef HWCAP2_AES
#define HWCAP2_AES (1 << 0)
#endif
#endif

namespace quarlock {

namespace {

#if QUARLOCK_HAVE_GETAUXVAL || QUARLOCK_HAVE_ELF_AUX_INFO
// One word of the auxiliary vector, 0 where it cannot be read.
unsigned long auxv_word(int type) {
#if QUARLOCK_HAVE_GETAUXVAL
    return getauxval(static_cast<unsigned long>(type));
#else
    unsigned long value = 0;
    return elf_aux_info(type, &value, sizeof value) == 0 ? value : 0;
#endif
}
#endif

#if defined(__aarch64__)
bool probe_aes() {
#if QUARLOCK_HAVE_GETAUXVAL || QUARLOCK_HAVE_ELF_AUX_INFO
    return (auxv_word(AT_HWCAP) & HWCAP_AES) != 0;
#elif defined(__APPLE__)
    int value = 0;
    std::size_t size = sizeof value;
    return sysctlbyname("hw.optional.arm.FEAT_AES", &value, &size, nullptr, 0) == 0 && value != 0;
#else
    return false;
#endif
}

bool probe_neon() { return true; }
#elif QUARLOCK_HAVE_GETAUXVAL || QUARLOCK_HAVE_ELF_AUX_INFO
bool probe_neon() { return (auxv_word(AT_HWCAP) & HWCAP_NEON) != 0; }
// The AES instructions are Advanced SIMD ones: no NEON, no AES, whatever else is reported.
bool probe_aes() { return probe_neon() && (auxv_word(AT_HWCAP2) & HWCAP2_AES) != 0; }
#else
bool probe_neon() { return false; }
bool probe_aes() { return false; }
#endif

}  // namespace

bool cpu_has_armv8_aes() {
    static const bool aes = probe_aes();
    return aes;
}

bool cpu_has_neon() {
    static const bool neon = probe_neon();
    return neon;
}

#if defined(__aarch64__)
void clear_vector_registers() {
    __asm__ __volatile__(
        "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
        "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
        "movi v8.16b, #0\n\tmovi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
        "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\tmovi v15.16b, #0\n\t"
        "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
        "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
        "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
        "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0" ::
            : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12",
              "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24",
              "v25", "v26", "v27", "v28", "v29", "v30", "v31");
}
#else
void clear_vector_registers() {
    if (cpu_has_neon()) {
        clear_neon_registers();
        return;
    }
#if defined(__ARM_FP)
    // VFPv3-D16 has d0 to d15, set from a zero core register: it has no vector instructions.
    const unsigned zero = 0;
    __asm__ __volatile__(
        "vmov d0, %0, %0\n\tvmov d1, %0, %0\n\tvmov d2, %0, %0\n\tvmov d3, %0, %0\n\t"
        "vmov d4, %0, %0\n\tvmov d5, %0, %0\n\tvmov d6, %0, %0\n\tvmov d7, %0, %0\n\t"
        "vmov d8, %0, %0\n\tvmov d9, %0, %0\n\tvmov d10, %0, %0\n\tvmov d11, %0, %0\n\t"
        "vmov d12, %0, %0\n\tvmov d13, %0, %0\n\tvmov d14, %0, %0\n\tvmov d15, %0, %0" ::"r"(zero)
        : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
          "d14", "d15");
#endif
}
#endif

}  // namespace quarlock
