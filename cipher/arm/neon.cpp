// The vector-permute backend for aarch64 processors without the Crypto Extensions: the cipher of
// vperm_cipher.hpp over NEON's table lookup (TBL gives 0 for an index of 16 or more). No memory
// address and no branch depends on the key or the data. NEON is part of every aarch64
// processor, so this needs no flag and no probe.
#include <arm_neon.h>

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
    static reg shuffle(reg t, reg index) { return vqtbl1q_u8(t, index); }
    static reg xor_(reg a, reg b) { return veorq_u8(a, b); }
    static reg low_nibbles(reg x) { return vandq_u8(x, vdupq_n_u8(0x0f)); }
    static reg high_nibbles(reg x) { return vshrq_n_u8(x, 4); }
    static reg broadcast_byte(std::uint8_t b) { return vdupq_n_u8(b); }
    static reg broadcast_word(std::uint32_t t) { return vreinterpretq_u8_u32(vdupq_n_u32(t)); }
    static std::uint32_t first_word(reg x) { return vgetq_lane_u32(vreinterpretq_u32_u8(x), 0); }
};

using neon_functions = vperm::functions<neon>;

bool always() { return true; }

}  // namespace

extern const backend neon_backend = {
    "neon",
    true,
    always,
    neon_functions::encrypt_block,
    neon_functions::decrypt_block,
    neon_functions::encrypt_cbc,
    neon_functions::decrypt_cbc,
    neon_functions::expand_encrypt_key,
    neon_functions::expand_decrypt_key,
};

}  // namespace quarlock
