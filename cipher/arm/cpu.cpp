// aarch64 processor features, and clearing the vector registers. The AES instructions are
// reported by the kernel: getauxval on Linux, elf_aux_info on FreeBSD and OpenBSD, sysctl on
// macOS; elsewhere they count as absent and the NEON backend runs.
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

#ifndef HWCAP_AES
#define HWCAP_AES (1 << 3)
#endif

namespace quarlock {

namespace {

bool probe_aes() {
#if QUARLOCK_HAVE_GETAUXVAL
    return (getauxval(AT_HWCAP) & HWCAP_AES) != 0;
#elif QUARLOCK_HAVE_ELF_AUX_INFO
    unsigned long hwcap = 0;
    return elf_aux_info(AT_HWCAP, &hwcap, sizeof hwcap) == 0 && (hwcap & HWCAP_AES) != 0;
#elif defined(__APPLE__)
    int value = 0;
    std::size_t size = sizeof value;
    return sysctlbyname("hw.optional.arm.FEAT_AES", &value, &size, nullptr, 0) == 0 && value != 0;
#else
    return false;
#endif
}

}  // namespace

bool cpu_has_armv8_aes() {
    static const bool aes = probe_aes();
    return aes;
}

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

}  // namespace quarlock
