// ARMv8 Crypto Extensions. AESE is AddRoundKey, SubBytes and ShiftRows; AESMC MixColumns: a round
// is AESE then AESMC, with the round key added first, so the last round key is added by an XOR.
// AESD and AESIMC mirror them over the same equivalent-inverse schedule that AESDEC reads on x86.
// The same intrinsics are A64 and A32 instructions: this file serves aarch64 and 32-bit ARM.
// Built with the crypto extension; see arm.hpp.
#include <arm_neon.h>

#include "arm/arm.hpp"
#include "backend.hpp"
#include "key_schedule.hpp"
#include "rounds.hpp"

namespace quarlock {
namespace {

template <unsigned rounds>
struct round_key_set {
    uint8x16_t k[rounds + 1];
    explicit round_key_set(const cipher_context& ctx) {
        for (std::size_t r = 0; r <= rounds; ++r)
            k[r] = vld1q_u8(reinterpret_cast<const std::uint8_t*>(ctx.round_keys + 4 * r));
    }
};

template <unsigned rounds>
[[gnu::always_inline]] inline uint8x16_t encrypt_state(uint8x16_t x,
                                                       const round_key_set<rounds>& rk) {
    for (unsigned r = 0; r + 1 < rounds; ++r) x = vaesmcq_u8(vaeseq_u8(x, rk.k[r]));
    return veorq_u8(vaeseq_u8(x, rk.k[rounds - 1]), rk.k[rounds]);
}

template <unsigned rounds>
[[gnu::always_inline]] inline uint8x16_t decrypt_state(uint8x16_t x,
                                                       const round_key_set<rounds>& rk) {
    for (unsigned r = 0; r + 1 < rounds; ++r) x = vaesimcq_u8(vaesdq_u8(x, rk.k[r]));
    return veorq_u8(vaesdq_u8(x, rk.k[rounds - 1]), rk.k[rounds]);
}

template <unsigned rounds>
void encrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    vst1q_u8(out, encrypt_state(vld1q_u8(in), rk));
}

template <unsigned rounds>
void decrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    vst1q_u8(out, decrypt_state(vld1q_u8(in), rk));
}

// The chain is serial: one block's latency each.
template <unsigned rounds>
void encrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    uint8x16_t chain = vld1q_u8(iv);
    for (std::size_t i = 0; i < blocks; ++i, in += 16, out += 16) {
        chain = encrypt_state(veorq_u8(vld1q_u8(in), chain), rk);
        vst1q_u8(out, chain);
    }
    vst1q_u8(iv, chain);
}

template <unsigned rounds>
void decrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    uint8x16_t chain = vld1q_u8(iv);
#if defined(__aarch64__)
    constexpr std::size_t lanes = 8;
#else
    // AArch32 has sixteen vector registers: four blocks, their cipher blocks and round keys.
    constexpr std::size_t lanes = 4;
#endif
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        // All cipher blocks are read before any output is stored: in and out may be one buffer.
        uint8x16_t c[lanes], x[lanes];
        for (std::size_t j = 0; j < lanes; ++j) x[j] = c[j] = vld1q_u8(in + 16 * j);
        for (unsigned r = 0; r + 1 < rounds; ++r)
            for (std::size_t j = 0; j < lanes; ++j) x[j] = vaesimcq_u8(vaesdq_u8(x[j], rk.k[r]));
        for (std::size_t j = 0; j < lanes; ++j) {
            const uint8x16_t prev = j == 0 ? chain : c[j - 1];
            vst1q_u8(out + 16 * j,
                     veorq_u8(veorq_u8(vaesdq_u8(x[j], rk.k[rounds - 1]), rk.k[rounds]), prev));
        }
        chain = c[lanes - 1];
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const uint8x16_t c = vld1q_u8(in);
        vst1q_u8(out, veorq_u8(decrypt_state(c, rk), chain));
        chain = c;
    }
    vst1q_u8(iv, chain);
}

// SubWord and InvMixColumns for the key schedules, with no table: AESE with a zero key is
// ShiftRows(SubBytes(x)), which with the word in every column moves nothing; AESIMC mixes each
// column on its own.
struct armv8_primitives {
    static std::uint32_t sub_word(std::uint32_t t) {
        const uint8x16_t x = vaeseq_u8(vreinterpretq_u8_u32(vdupq_n_u32(t)), vdupq_n_u8(0));
        return vgetq_lane_u32(vreinterpretq_u32_u8(x), 0);
    }
    static std::uint32_t sub_rot_word(std::uint32_t t) { return sub_word(schedule::rot_word(t)); }
    static std::uint32_t inv_mix(std::uint32_t t) {
        const uint8x16_t x =
            vaesimcq_u8(vreinterpretq_u8_u32(vsetq_lane_u32(t, vdupq_n_u32(0), 0)));
        return vgetq_lane_u32(vreinterpretq_u32_u8(x), 0);
    }
};

void expand_encrypt_key_armv8(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_encrypt<armv8_primitives>(key, key_bytes, ctx);
}

void expand_decrypt_key_armv8(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_decrypt<armv8_primitives>(key, key_bytes, ctx);
}

void encrypt_block_armv8(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_block_n<n.value>(in, out, ctx); });
}

void decrypt_block_armv8(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_block_n<n.value>(in, out, ctx); });
}

void encrypt_cbc_armv8(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

void decrypt_cbc_armv8(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

}  // namespace

extern const backend armv8_backend = {
    .name = "armv8",
    .constant_time = true,
    .supported = cpu_has_armv8_aes,
    .encrypt_block = encrypt_block_armv8,
    .decrypt_block = decrypt_block_armv8,
    .encrypt_cbc = encrypt_cbc_armv8,
    .decrypt_cbc = decrypt_cbc_armv8,
    .expand_encrypt_key = expand_encrypt_key_armv8,
    .expand_decrypt_key = expand_decrypt_key_armv8,
};

}  // namespace quarlock
