// x86 processor features, probed once in 64- and 32-bit mode alike, and clearing the vector
// registers.
#include <cpuid.h>
#include <immintrin.h>

#include "x86/x86.hpp"

namespace quarlock {
namespace {

struct cpu_features {
    bool sse2 = false, aesni = false, ssse3 = false, avx = false, avx512 = false, vaes256 = false,
         vaes512 = false;
};

// XCR0 through the compiler's intrinsic, the one function built for XSAVE; it runs only once
// CPUID has reported OSXSAVE.
__attribute__((target("xsave"))) unsigned long long read_xcr0() {
    return static_cast<unsigned long long>(_xgetbv(0));
}

cpu_features probe() {
    cpu_features f;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    // SSE2 is part of x86-64, not of the i686 baseline that 32-bit programs assume.
    f.sse2 = (edx & (1u << 26)) != 0;
    f.aesni = f.sse2 && (ecx & (1u << 25)) != 0;
    f.ssse3 = f.sse2 && (ecx & (1u << 9)) != 0;
    const bool osxsave = (ecx & (1u << 27)) != 0, avx = (ecx & (1u << 28)) != 0;
    if (!osxsave || !avx) return f;
    // The operating system must save the vector state: XMM and YMM for 256-bit registers,
    // and the opmask and upper ZMM state as well for 512-bit ones.
    const auto xcr0_low = static_cast<unsigned>(read_xcr0());
    f.avx = (xcr0_low & 0x6) == 0x6;
    if (!f.avx || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
    const bool vaes = (ecx & (1u << 9)) != 0, avx2 = (ebx & (1u << 5)) != 0,
               avx512f = (ebx & (1u << 16)) != 0;
    f.avx512 = avx512f && (xcr0_low & 0xe6) == 0xe6;
    f.vaes256 = f.aesni && vaes && avx2;
    f.vaes512 = f.vaes256 && f.avx512;
    return f;
}

const cpu_features& features() {
    static const cpu_features f = probe();
    return f;
}

}  // namespace

bool cpu_has_aesni() { return features().aesni; }
bool cpu_has_vaes256() { return features().vaes256; }
bool cpu_has_vaes512() { return features().vaes512; }
bool cpu_has_ssse3() { return features().ssse3; }

#if defined(__x86_64__)
void clear_vector_registers() {
    if (features().avx) {
        __asm__ __volatile__("vzeroall" ::
                                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                                   "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                                   "xmm15");
    } else {
        __asm__ __volatile__(
            "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
            "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
            "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
            "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
            "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
            "pxor %%xmm15, %%xmm15" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                  "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    }
    // vzeroall leaves the sixteen registers only AVX-512 has; nothing in this file lives there.
    if (features().avx512) {
        __asm__ __volatile__(
            "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
            "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
            "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
            "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
            "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
            "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
            "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
            "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
                : "memory");
        // The opmask registers can hold nothing secret here.
    }
}
#else
// 32-bit mode has eight vector registers, and none past them even with AVX-512. The i686 baseline
// has no SSE, so the clearing runs only where the processor has it, in functions of their own
// that nothing else built for SSE can be inlined into.
namespace {
[[gnu::target("avx"), gnu::noinline]] void clear_with_vzeroall() {
    __asm__ __volatile__("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
                         "xmm7");
}
[[gnu::target("sse2"), gnu::noinline]] void clear_with_pxor() {
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
}
}  // namespace

void clear_vector_registers() {
    if (features().avx)
        clear_with_vzeroall();
    else if (features().sse2)
        clear_with_pxor();
}
#endif

}  // namespace quarlock
