// The vector-permute backend for ARM processors without the Crypto Extensions: the cipher of
// vperm_cipher.hpp over NEON's table lookup (TBL and VTBL give 0 for an index of 16 or more). No
// memory address and no branch depends on the key or the data. NEON is part of every aarch64
// processor; on 32-bit ARM this file alone is built for it, and runs where the kernel reports it.
#include <arm_neon.h>

#include "arm/arm.hpp"
#include "backend.hpp"
#include "vperm_cipher.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the lane order below is little-endian");

namespace quarlock {
namespace {

struct neon {
    using reg = uint8x16_t;
    static reg load(const std::uint8_t* p) { return vld1q_u8(p); }
    static void store(std::uint8_t* p, reg v) { vst1q_u8(p, v); }
    // Opaque to the optimiser, which would otherwise spread shuffles by constant indices over
    // the exclusive ors they follow.
    static reg table(const vperm::table16& t) {
        reg r = vld1q_u8(t.v);
        __asm__("" : "+w"(r));
        return r;
    }
#if defined(__aarch64__)
    static reg shuffle(reg t, reg index) { return vqtbl1q_u8(t, index); }
#else
    // AArch32 looks up eight indices at a time in a table of two double registers.
    static reg shuffle(reg t, reg index) {
        const uint8x8x2_t table = {{vget_low_u8(t), vget_high_u8(t)}};
        return vcombine_u8(vtbl2_u8(table, vget_low_u8(index)),
                           vtbl2_u8(table, vget_high_u8(index)));
    }
#endif
    static reg xor_(reg a, reg b) { return veorq_u8(a, b); }
    static reg low_nibbles(reg x) { return vandq_u8(x, vdupq_n_u8(0x0f)); }
    static reg high_nibbles(reg x) { return vshrq_n_u8(x, 4); }
    static reg broadcast_byte(std::uint8_t b) { return vdupq_n_u8(b); }
    static reg broadcast_word(std::uint32_t t) { return vreinterpretq_u8_u32(vdupq_n_u32(t)); }
    static std::uint32_t first_word(reg x) { return vgetq_lane_u32(vreinterpretq_u32_u8(x), 0); }
};

using neon_functions = vperm::functions<neon>;

}  // namespace

#if defined(__arm__)
void clear_neon_registers() {
    __asm__ __volatile__(
        "vmov.i8 q0, #0\n\tvmov.i8 q1, #0\n\tvmov.i8 q2, #0\n\tvmov.i8 q3, #0\n\t"
        "vmov.i8 q4, #0\n\tvmov.i8 q5, #0\n\tvmov.i8 q6, #0\n\tvmov.i8 q7, #0\n\t"
        "vmov.i8 q8, #0\n\tvmov.i8 q9, #0\n\tvmov.i8 q10, #0\n\tvmov.i8 q11, #0\n\t"
        "vmov.i8 q12, #0\n\tvmov.i8 q13, #0\n\tvmov.i8 q14, #0\n\tvmov.i8 q15, #0" ::
            : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12",
              "d13", "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24",
              "d25", "d26", "d27", "d28", "d29", "d30", "d31");
}
#endif

extern const backend neon_backend = {
    "neon",
    true,
    cpu_has_neon,
    neon_functions::encrypt_block,
    neon_functions::decrypt_block,
    neon_functions::encrypt_cbc,
    neon_functions::decrypt_cbc,
    neon_functions::expand_encrypt_key,
    neon_functions::expand_decrypt_key,
};

}  // namespace quarlock
