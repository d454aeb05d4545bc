// RISC-V scalar AES (Zkne, Zknd) in general-purpose registers. The 128-bit state is two 64-bit
// halves, bytes 0-7 and 8-15 read little-endian, so each pair of round-key words is one register.
// aes64esm takes both halves and yields one half of SubBytes, ShiftRows and MixColumns; with the
// halves swapped it yields the other, since swapping the halves moves every row by two columns
// and so commutes with ShiftRows. aes64es leaves out MixColumns for the last round. aes64dsm
// and aes64ds mirror them with InvMixColumns after the substitution: the equivalent inverse
// cipher, over the same decryption schedule that AESDEC reads on x86.
// Built with the Zkne and Zknd flags; see riscv.hpp.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backend.hpp"
#include "key_schedule.hpp"
#include "riscv/riscv.hpp"
#include "rounds.hpp"

namespace quarlock {
namespace {

static_assert(std::endian::native == std::endian::little, "the halves are read little-endian");

using u64 = std::uint64_t;

// The four round instructions differ only in their mnemonic, which asm takes as a literal.
#define QUARLOCK_ZKN_ROUND_INSTRUCTION(name)                       \
    [[gnu::always_inline]] inline u64 name(u64 lo, u64 hi) {       \
        u64 r;                                                     \
        __asm__(#name " %0, %1, %2" : "=r"(r) : "r"(lo), "r"(hi)); \
        return r;                                                  \
    }
QUARLOCK_ZKN_ROUND_INSTRUCTION(aes64es)
QUARLOCK_ZKN_ROUND_INSTRUCTION(aes64esm)
QUARLOCK_ZKN_ROUND_INSTRUCTION(aes64ds)
QUARLOCK_ZKN_ROUND_INSTRUCTION(aes64dsm)
#undef QUARLOCK_ZKN_ROUND_INSTRUCTION

// SubWord of the upper word, without RotWord or a round constant (round number 10), in both
// words of the result.
[[gnu::always_inline]] inline u64 aes64ks1i_sub_word(u64 x) {
    u64 r;
    __asm__("aes64ks1i %0, %1, 10" : "=r"(r) : "r"(x));
    return r;
}
[[gnu::always_inline]] inline u64 aes64im(u64 x) {
    u64 r;
    __asm__("aes64im %0, %1" : "=r"(r) : "r"(x));
    return r;
}

struct state {
    u64 lo, hi;
};

[[gnu::always_inline]] inline state load(const std::uint8_t* p) {
    state s;
    std::memcpy(&s.lo, p, 8);
    std::memcpy(&s.hi, p + 8, 8);
    return s;
}
[[gnu::always_inline]] inline void store(std::uint8_t* p, state s) {
    std::memcpy(p, &s.lo, 8);
    std::memcpy(p + 8, &s.hi, 8);
}
[[gnu::always_inline]] inline state operator^(state a, state b) {
    return {a.lo ^ b.lo, a.hi ^ b.hi};
}

template <unsigned rounds>
struct round_key_set {
    state k[rounds + 1];
    explicit round_key_set(const cipher_context& ctx) {
        const std::uint32_t* w = ctx.round_keys;
        for (std::size_t r = 0; r <= rounds; ++r, w += 4)
            k[r] = {w[0] | u64{w[1]} << 32, w[2] | u64{w[3]} << 32};
    }
};

using round_instruction = u64 (*)(u64, u64);

// A round's substitution (and mixing) on the whole state: the instruction gives one half from
// (lo, hi) and the other from (hi, lo).
template <round_instruction op>
[[gnu::always_inline]] inline state both_halves(state x) {
    return {op(x.lo, x.hi), op(x.hi, x.lo)};
}

// The rounds of either direction: `middle` for all but the last, `last` without the mixing.
template <round_instruction middle, round_instruction last, unsigned rounds>
[[gnu::always_inline]] inline state run_rounds(state x, const round_key_set<rounds>& rk) {
    x = x ^ rk.k[0];
    for (unsigned r = 1; r < rounds; ++r) x = both_halves<middle>(x) ^ rk.k[r];
    return both_halves<last>(x) ^ rk.k[rounds];
}

template <unsigned rounds>
[[gnu::always_inline]] inline state encrypt_state(state x, const round_key_set<rounds>& rk) {
    return run_rounds<aes64esm, aes64es>(x, rk);
}

template <unsigned rounds>
[[gnu::always_inline]] inline state decrypt_state(state x, const round_key_set<rounds>& rk) {
    return run_rounds<aes64dsm, aes64ds>(x, rk);
}

template <unsigned rounds>
void encrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    store(out, encrypt_state(load(in), rk));
}

template <unsigned rounds>
void decrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    store(out, decrypt_state(load(in), rk));
}

template <unsigned rounds>
void encrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    state chain = load(iv);
    for (std::size_t i = 0; i < blocks; ++i, in += 16, out += 16) {
        chain = encrypt_state(load(in) ^ chain, rk);
        store(out, chain);
    }
    store(iv, chain);
}

// Two blocks at a time: the rounds of one fill the latency of the other's.
template <unsigned rounds>
void decrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    const round_key_set<rounds> rk(ctx);
    state chain = load(iv);
    for (; blocks >= 2; blocks -= 2, in += 32, out += 32) {
        // Both cipher blocks are read before any output is stored: in and out may be one buffer.
        const state c0 = load(in), c1 = load(in + 16);
        state x0 = c0 ^ rk.k[0], x1 = c1 ^ rk.k[0];
        for (unsigned r = 1; r < rounds; ++r) {
            x0 = both_halves<aes64dsm>(x0) ^ rk.k[r];
            x1 = both_halves<aes64dsm>(x1) ^ rk.k[r];
        }
        x0 = both_halves<aes64ds>(x0) ^ rk.k[rounds];
        x1 = both_halves<aes64ds>(x1) ^ rk.k[rounds];
        store(out, x0 ^ chain);
        store(out + 16, x1 ^ c0);
        chain = c1;
    }
    if (blocks == 1) {
        const state c = load(in);
        store(out, decrypt_state(c, rk) ^ chain);
        chain = c;
    }
    store(iv, chain);
}

// SubWord and InvMixColumns for the key schedules, with no table: aes64ks1i substitutes the upper
// word, and aes64im mixes each of the two column words on its own.
struct zkn_primitives {
    static std::uint32_t sub_word(std::uint32_t t) {
        return static_cast<std::uint32_t>(aes64ks1i_sub_word(u64{t} << 32));
    }
    static std::uint32_t sub_rot_word(std::uint32_t t) { return sub_word(schedule::rot_word(t)); }
    static std::uint32_t inv_mix(std::uint32_t t) {
        return static_cast<std::uint32_t>(aes64im(u64{t}));
    }
};

void expand_encrypt_key_zkn(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_encrypt<zkn_primitives>(key, key_bytes, ctx);
}

void expand_decrypt_key_zkn(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_decrypt<zkn_primitives>(key, key_bytes, ctx);
}

void encrypt_block_zkn(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                       unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_block_n<n.value>(in, out, ctx); });
}

void decrypt_block_zkn(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                       unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_block_n<n.value>(in, out, ctx); });
}

void encrypt_cbc_zkn(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                     std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

void decrypt_cbc_zkn(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                     std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

}  // namespace

extern const backend zkn_backend = {
    .name = "zkn",
    .constant_time = true,
    .supported = cpu_has_zkn,
    .encrypt_block = encrypt_block_zkn,
    .decrypt_block = decrypt_block_zkn,
    .encrypt_cbc = encrypt_cbc_zkn,
    .decrypt_cbc = decrypt_cbc_zkn,
    .expand_encrypt_key = expand_encrypt_key_zkn,
    .expand_decrypt_key = expand_decrypt_key_zkn,
};

}  // namespace quarlock
