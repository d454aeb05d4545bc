// Backend selection from the processor's features, probed once.
#include <atomic>

#if defined(QUARLOCK_HARDWARE_BACKEND)
#include <cpuid.h>
#endif

#include "cipher/backend.hpp"

namespace quarlock {
namespace {

// Picks the cipher backend to run from what CPUID reports and which vector state the operating
// system saves. The automatic choice and select_backend() both go through backend_supported(), so
// this holds either -1, meaning not chosen yet, or a backend that passed that check. Relaxed
// ordering is enough because no other data is published through the number.
constinit std::atomic<int> selected{-1};

struct cpu_features {
    bool aesni = false, vaes256 = false, vaes512 = false;
};

cpu_features probe() {
    cpu_features f;
#if defined(QUARLOCK_HARDWARE_BACKEND)
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    f.aesni = (ecx & (1u << 25)) != 0;
    const bool osxsave = (ecx & (1u << 27)) != 0, avx = (ecx & (1u << 28)) != 0;
    // This return must come before xgetbv, which faults unless OSXSAVE is set; aesni keeps the
    // value already found.
    if (!f.aesni || !osxsave || !avx || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
    const bool vaes = (ecx & (1u << 9)) != 0, avx2 = (ebx & (1u << 5)) != 0,
               avx512f = (ebx & (1u << 16)) != 0;
    // The operating system must save the vector state: XMM and YMM for 256-bit registers,
    // and the opmask and upper ZMM state as well for 512-bit ones.
    unsigned xcr0_low, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    f.vaes256 = vaes && avx2 && (xcr0_low & 0x6) == 0x6;
    // With xcr0_low = 0x07, masking by 0xe6 leaves 0x06, so vaes256 can hold while vaes512 does
    // not.
    f.vaes512 = f.vaes256 && avx512f && (xcr0_low & 0xe6) == 0xe6;
#endif
    return f;
}

const cpu_features& features() {
    // Initialisation of a local static runs once, even when several threads call first together.
    static const cpu_features f = probe();
    return f;
}

cipher_backend best_backend() {
    // Widest first, since the first supported entry wins.
    for (cipher_backend b : {cipher_backend::vaes512, cipher_backend::vaes256, cipher_backend::aesni})
        if (backend_supported(b)) return b;
    return cipher_backend::portable;
}

}  // namespace

const char* backend_name(cipher_backend backend) {
    switch (backend) {
        case cipher_backend::portable: return "portable";
        case cipher_backend::aesni: return "aesni";
        case cipher_backend::vaes256: return "vaes256";
        case cipher_backend::vaes512: return "vaes512";
    }
    return "unknown";
}

bool backend_supported(cipher_backend backend) {
    switch (backend) {
        case cipher_backend::portable: return true;
        case cipher_backend::aesni: return features().aesni;
        case cipher_backend::vaes256: return features().vaes256;
        case cipher_backend::vaes512: return features().vaes512;
    }
    return false;
}

cipher_backend active_backend() {
    int current = selected.load(std::memory_order_relaxed);
    if (current < 0) {
        // Threads arriving together may each compute this, with equal results because the probe is
        // fixed.
        current = static_cast<int>(best_backend());
        selected.store(current, std::memory_order_relaxed);
    }
    return static_cast<cipher_backend>(current);
}

bool select_backend(cipher_backend backend) {
    // A refusal leaves the earlier choice in place.
    if (!backend_supported(backend)) return false;
    selected.store(static_cast<int>(backend), std::memory_order_relaxed);
    return true;
}

}  // namespace quarlock
