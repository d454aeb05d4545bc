// POWER8 vector crypto. vcipher is ShiftRows, SubBytes, MixColumns and the round-key XOR, as
// AESENC; vcipherlast leaves out MixColumns. vncipher is InvShiftRows, InvSubBytes, the round-key
// XOR and then InvMixColumns: the inverse cipher of FIPS-197 5.3, which wants the plain round
// keys, so the middle keys of the equivalent-inverse schedule go back through MixColumns once
// per call. Built with the vector crypto flags; see power.hpp.
//
// The instructions number the state's bytes big-endian across the register: byte 0 of the block
// is the register's most significant byte. The little-endian target loads and stores with
// vec_xl_be and vec_xst_be, which reverse the 16 bytes; the state and the round keys stay in
// that order in between.
#include <altivec.h>

// altivec.h's keywords as macros would rename std::vector and bool for the rest of the file.
#undef vector
#undef pixel
#undef bool

#include <cstddef>
#include <cstdint>

#include "backend.hpp"
#include "key_schedule.hpp"
#include "power/power.hpp"
#include "rounds.hpp"

namespace quarlock {
namespace {

using block = __vector unsigned char;
using doublewords = __vector unsigned long long;  // what the crypto built-ins are typed on

[[gnu::always_inline]] inline block cipher(block x, block k) {
    return reinterpret_cast<block>(__builtin_crypto_vcipher(reinterpret_cast<doublewords>(x),
                                                            reinterpret_cast<doublewords>(k)));
}
[[gnu::always_inline]] inline block cipher_last(block x, block k) {
    return reinterpret_cast<block>(__builtin_crypto_vcipherlast(reinterpret_cast<doublewords>(x),
                                                                reinterpret_cast<doublewords>(k)));
}
[[gnu::always_inline]] inline block inv_cipher(block x, block k) {
    return reinterpret_cast<block>(__builtin_crypto_vncipher(reinterpret_cast<doublewords>(x),
                                                             reinterpret_cast<doublewords>(k)));
}
[[gnu::always_inline]] inline block inv_cipher_last(block x, block k) {
    return reinterpret_cast<block>(__builtin_crypto_vncipherlast(
        reinterpret_cast<doublewords>(x), reinterpret_cast<doublewords>(k)));
}

[[gnu::always_inline]] inline block load(const std::uint8_t* p) { return vec_xl_be(0, p); }
[[gnu::always_inline]] inline void store(std::uint8_t* p, block v) { vec_xst_be(v, 0, p); }
[[gnu::always_inline]] inline block zero() { return vec_splats(static_cast<unsigned char>(0)); }

inline const std::uint8_t* round_key(const cipher_context& ctx, std::size_t r) {
    return reinterpret_cast<const std::uint8_t*>(ctx.round_keys + 4 * r);
}

template <unsigned rounds>
struct encrypt_keys {
    block k[rounds + 1];
    explicit encrypt_keys(const cipher_context& ctx) {
        for (std::size_t r = 0; r <= rounds; ++r) k[r] = load(round_key(ctx, r));
    }
};

// vncipherlast with a zero key undoes SubBytes and ShiftRows, after which vcipher with a zero key
// leaves MixColumns alone: the plain round key of the inverse cipher.
template <unsigned rounds>
struct decrypt_keys {
    block k[rounds + 1];
    explicit decrypt_keys(const cipher_context& ctx) {
        k[0] = load(round_key(ctx, 0));
        for (std::size_t r = 1; r < rounds; ++r)
            k[r] = cipher(inv_cipher_last(load(round_key(ctx, r)), zero()), zero());
        k[rounds] = load(round_key(ctx, rounds));
    }
};

template <unsigned rounds>
[[gnu::always_inline]] inline block encrypt_state(block x, const encrypt_keys<rounds>& rk) {
    x = vec_xor(x, rk.k[0]);
    for (unsigned r = 1; r < rounds; ++r) x = cipher(x, rk.k[r]);
    return cipher_last(x, rk.k[rounds]);
}

template <unsigned rounds>
[[gnu::always_inline]] inline block decrypt_state(block x, const decrypt_keys<rounds>& rk) {
    x = vec_xor(x, rk.k[0]);
    for (unsigned r = 1; r < rounds; ++r) x = inv_cipher(x, rk.k[r]);
    return inv_cipher_last(x, rk.k[rounds]);
}

template <unsigned rounds>
void encrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const encrypt_keys<rounds> rk(ctx);
    store(out, encrypt_state(load(in), rk));
}

template <unsigned rounds>
void decrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const decrypt_keys<rounds> rk(ctx);
    store(out, decrypt_state(load(in), rk));
}

// The chain is serial, so its speed is the latency of one block. The last round's key addition
// is linear, so the next block's plain text and first round key fold into it: vcipherlast then
// yields the next block's state at once, and the cipher block is recovered off the chain.
template <unsigned rounds>
void encrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    if (blocks == 0) return;
    const encrypt_keys<rounds> rk(ctx);
    block x = vec_xor(vec_xor(load(in), rk.k[0]), load(iv));
    block c;
    for (std::size_t i = 0;; ++i) {
        for (unsigned r = 1; r < rounds; ++r) x = cipher(x, rk.k[r]);
        if (i + 1 == blocks) {
            c = cipher_last(x, rk.k[rounds]);
            store(out + 16 * i, c);
            break;
        }
        const block next = vec_xor(load(in + 16 * (i + 1)), rk.k[0]);
        x = cipher_last(x, vec_xor(rk.k[rounds], next));
        store(out + 16 * i, vec_xor(x, next));
    }
    store(iv, c);
}

// Eight independent blocks keep the pipelined crypto unit busy; the previous cipher block folds
// into the last round key.
template <unsigned rounds>
void decrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    const decrypt_keys<rounds> rk(ctx);
    block chain = load(iv);
    constexpr std::size_t lanes = 8;
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        // All cipher blocks are read before any output is stored: in and out may be one buffer.
        block c[lanes], x[lanes];
        for (std::size_t j = 0; j < lanes; ++j) {
            c[j] = load(in + 16 * j);
            x[j] = vec_xor(c[j], rk.k[0]);
        }
        for (unsigned r = 1; r < rounds; ++r)
            for (std::size_t j = 0; j < lanes; ++j) x[j] = inv_cipher(x[j], rk.k[r]);
        for (std::size_t j = 0; j < lanes; ++j) {
            const block prev = j == 0 ? chain : c[j - 1];
            store(out + 16 * j, inv_cipher_last(x[j], vec_xor(rk.k[rounds], prev)));
        }
        chain = c[lanes - 1];
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const block c = load(in);
        block x = vec_xor(c, rk.k[0]);
        for (unsigned r = 1; r < rounds; ++r) x = inv_cipher(x, rk.k[r]);
        store(out, inv_cipher_last(x, vec_xor(rk.k[rounds], chain)));
        chain = c;
    }
    store(iv, chain);
}

// SubWord and InvMixColumns for the key schedules, with no table. vsbox substitutes every byte
// where it stands, so the word's lane does not matter. InvMixColumns is vncipher after
// vcipherlast (SubBytes and InvSubBytes cancel; with the word in every column the row shifts
// move nothing), and there the lane order does matter: row 0 is a column's most significant
// byte, the column word's least significant one, hence the byte swaps.
struct power8_primitives {
    static std::uint32_t sub_word(std::uint32_t t) {
        const auto x = reinterpret_cast<__vector unsigned int>(__builtin_crypto_vsbox(
            reinterpret_cast<doublewords>(vec_splats(static_cast<unsigned int>(t)))));
        return vec_extract(x, 0);
    }
    static std::uint32_t sub_rot_word(std::uint32_t t) { return sub_word(schedule::rot_word(t)); }
    static std::uint32_t inv_mix(std::uint32_t t) {
        const auto column = reinterpret_cast<block>(vec_splats(__builtin_bswap32(t)));
        const block mixed = inv_cipher(cipher_last(column, zero()), zero());
        const auto x = reinterpret_cast<__vector unsigned int>(mixed);
        return __builtin_bswap32(vec_extract(x, 0));
    }
};

void expand_encrypt_key_power8(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_encrypt<power8_primitives>(key, key_bytes, ctx);
}

void expand_decrypt_key_power8(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_decrypt<power8_primitives>(key, key_bytes, ctx);
}

void encrypt_block_power8(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                          unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_block_n<n.value>(in, out, ctx); });
}

void decrypt_block_power8(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                          unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_block_n<n.value>(in, out, ctx); });
}

void encrypt_cbc_power8(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                        std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

void decrypt_cbc_power8(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                        std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

}  // namespace

extern const backend power8_backend = {
    .name = "power8",
    .constant_time = true,
    .supported = cpu_has_power8_crypto,
    .encrypt_block = encrypt_block_power8,
    .decrypt_block = decrypt_block_power8,
    .encrypt_cbc = encrypt_cbc_power8,
    .decrypt_cbc = decrypt_cbc_power8,
    .expand_encrypt_key = expand_encrypt_key_power8,
    .expand_decrypt_key = expand_decrypt_key_power8,
};

}  // namespace quarlock
