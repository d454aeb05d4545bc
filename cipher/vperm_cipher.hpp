// The vector-permute AES over one set of 128-bit vector operations V (SSSE3, NEON): rounds,
// blocks, CBC and the key-schedule primitives. V provides reg, load, store, table (a 16-entry
// table into a register), shuffle (a table indexed by bytes; 0 where an index is 16 or more with
// its top bit set), xor_, low_nibbles, high_nibbles, broadcast_byte, broadcast_word and
// first_word.
//
// Everything here has internal linkage: see key_schedule.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key_schedule.hpp"
#include "rounds.hpp"
#include "vperm_tables.hpp"
#include "quarlock/internal/wipe.hpp"

namespace quarlock::vperm {
namespace {  // NOLINT(cert-dcl59-cpp)

template <class V>
[[gnu::always_inline]] inline typename V::reg linear(const table_pair& t, typename V::reg x) {
    return V::xor_(V::shuffle(V::table(t[0]), V::low_nibbles(x)),
                   V::shuffle(V::table(t[1]), V::high_nibbles(x)));
}

template <class V>
struct inverse_regs {
    typename V::reg io, jo;
};

// The inverse of sixteen bytes in the cipher's coordinates, as the nibbles io and jo.
template <class V>
[[gnu::always_inline]] inline inverse_regs<V> invert(typename V::reg x) {
    using reg = typename V::reg;
    const reg i = V::high_nibbles(x), k = V::low_nibbles(x);
    const reg inv = V::table(inverse16);
    const reg ak = V::shuffle(V::table(a_over), k);
    const reg j = V::xor_(i, k);
    const reg iak = V::xor_(V::shuffle(inv, i), ak);
    const reg jak = V::xor_(V::shuffle(inv, j), ak);
    return {V::xor_(V::shuffle(inv, iak), j), V::xor_(V::shuffle(inv, jak), i)};
}

template <class V>
[[gnu::always_inline]] inline typename V::reg output(const table_pair& t,
                                                     const inverse_regs<V>& v) {
    return V::xor_(V::shuffle(V::table(t[0]), v.io), V::shuffle(V::table(t[1]), v.jo));
}

template <class V>
[[gnu::always_inline]] inline typename V::reg permute(typename V::reg x, const table16& order) {
    return V::shuffle(x, V::table(order));
}

// The round keys as the rounds add them: gathered into the state's order, in its coordinates,
// with the constants the tables leave out; the last one as it is.
template <class V>
inline typename V::reg round_key(const cipher_context& ctx, unsigned r, unsigned rounds,
                                 bool encrypt) {
    const typename V::reg k =
        V::load(reinterpret_cast<const std::uint8_t*>(ctx.round_keys + 4 * std::size_t{r}));
    if (r == rounds) return encrypt ? V::xor_(k, V::broadcast_byte(sbox_constant)) : k;
    const round_orders& o = encrypt ? encrypt_orders : decrypt_orders;
    const typename V::reg c =
        V::broadcast_byte(encrypt ? encrypt_key_constant : decrypt_key_constant);
    const typename V::reg t =
        linear<V>(encrypt ? encrypt_in : decrypt_in, permute<V>(k, o.order[r % 4]));
    return encrypt && r == 0 ? t : V::xor_(t, c);
}

// The whole schedule in that form, for a run of blocks; wiped when it goes.
template <class V, unsigned rounds, bool encrypt>
struct prepared_keys {
    typename V::reg k[rounds + 1];
    explicit prepared_keys(const cipher_context& ctx) {
        for (unsigned r = 0; r <= rounds; ++r) k[r] = round_key<V>(ctx, r, rounds, encrypt);
    }
    ~prepared_keys() { secure_wipe(k); }
    prepared_keys(const prepared_keys&) = delete;
    prepared_keys& operator=(const prepared_keys&) = delete;
    typename V::reg operator[](unsigned r) const { return k[r]; }
};

// The keys of one block, made as the rounds need them.
template <class V, unsigned rounds, bool encrypt>
struct direct_keys {
    const cipher_context& ctx;
    typename V::reg operator[](unsigned r) const { return round_key<V>(ctx, r, rounds, encrypt); }
};

// SubBytes, ShiftRows (by the order), MixColumns from S and 2*S: row r is
// 2 s_r + 3 s_(r+1) + s_(r+2) + s_(r+3). Rounds 1 to rounds - 1 of blocks in the state's
// coordinates, over n independent blocks at once, so that their shuffles overlap.
template <class V, unsigned rounds, std::size_t n, class Keys>
[[gnu::always_inline]] inline void encrypt_middle(typename V::reg (&x)[n], const Keys& keys) {
    using reg = typename V::reg;
    for (unsigned r = 1; r < rounds; ++r) {
        const reg k = keys[r];
        const auto& rot = encrypt_orders.rotate[r % 4];
        for (std::size_t j = 0; j < n; ++j) {
            const auto v = invert<V>(x[j]);
            const reg s = output<V>(sbox_out, v), d = output<V>(sbox2_out, v);
            x[j] = V::xor_(V::xor_(V::xor_(d, k), permute<V>(V::xor_(s, d), rot[0])),
                           V::xor_(permute<V>(s, rot[1]), permute<V>(s, rot[2])));
        }
    }
}

template <class V, unsigned rounds, std::size_t n, class Keys>
[[gnu::always_inline]] inline void encrypt_states(typename V::reg (&x)[n], const Keys& keys) {
    using reg = typename V::reg;
    const reg k0 = keys[0];
    for (std::size_t j = 0; j < n; ++j) x[j] = V::xor_(linear<V>(encrypt_in, x[j]), k0);
    encrypt_middle<V, rounds>(x, keys);
    const reg k = keys[rounds];
    for (std::size_t j = 0; j < n; ++j)
        x[j] = V::xor_(
            permute<V>(output<V>(sbox_last, invert<V>(x[j])), encrypt_orders.restore[rounds % 4]),
            k);
}

// The rounds of AESDEC: InvShiftRows (by the order), InvSubBytes, InvMixColumns, then the round
// key. InvMixColumns makes row r 14 s_r + 11 s_(r+1) + 13 s_(r+2) + 9 s_(r+3) with one rotation
// applied three times.
template <class V, unsigned rounds, std::size_t n, class Keys>
[[gnu::always_inline]] inline void decrypt_states(typename V::reg (&x)[n], const Keys& keys) {
    using reg = typename V::reg;
    const reg k0 = keys[0];
    for (std::size_t j = 0; j < n; ++j) x[j] = V::xor_(linear<V>(decrypt_in, x[j]), k0);
    for (unsigned r = 1; r < rounds; ++r) {
        const reg k = keys[r];
        const table16& rot = decrypt_orders.rotate[r % 4][0];
        for (std::size_t j = 0; j < n; ++j) {
            const auto v = invert<V>(x[j]);
            reg t = V::xor_(permute<V>(output<V>(inverse_out<9>, v), rot),
                            output<V>(inverse_out<13>, v));
            t = V::xor_(permute<V>(t, rot), output<V>(inverse_out<11>, v));
            x[j] = V::xor_(V::xor_(permute<V>(t, rot), output<V>(inverse_out<14>, v)), k);
        }
    }
    const reg k = keys[rounds];
    for (std::size_t j = 0; j < n; ++j)
        x[j] = V::xor_(permute<V>(output<V>(inverse_last, invert<V>(x[j])),
                                  decrypt_orders.restore[rounds % 4]),
                       k);
}

template <class V, unsigned rounds>
void encrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    typename V::reg x[1] = {V::load(in)};
    encrypt_states<V, rounds>(x, direct_keys<V, rounds, true>{ctx});
    V::store(out, x[0]);
}

template <class V, unsigned rounds>
void decrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    typename V::reg x[1] = {V::load(in)};
    decrypt_states<V, rounds>(x, direct_keys<V, rounds, false>{ctx});
    V::store(out, x[0]);
}

template <class V, unsigned rounds>
void encrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    using reg = typename V::reg;
    const prepared_keys<V, rounds, true> keys(ctx);
    // Each cipher block also leaves the last round in the state's coordinates: the next block's
    // chain then starts without a change of basis, which is the longest path of the last round.
    const reg last_key = linear<V>(encrypt_in, keys[rounds]);
    const table16& restore = encrypt_orders.restore[rounds % 4];
    reg c = V::load(iv), chain = linear<V>(encrypt_in, c);
    for (std::size_t i = 0; i < blocks; ++i, in += 16, out += 16) {
        reg x[1] = {V::xor_(chain, V::xor_(linear<V>(encrypt_in, V::load(in)), keys[0]))};
        encrypt_middle<V, rounds>(x, keys);
        const auto v = invert<V>(x[0]);
        chain = V::xor_(permute<V>(output<V>(sbox_out, v), restore), last_key);
        c = V::xor_(permute<V>(output<V>(sbox_last, v), restore), keys[rounds]);
        V::store(out, c);
    }
    V::store(iv, c);
}

template <class V, unsigned rounds>
void decrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    using reg = typename V::reg;
    const prepared_keys<V, rounds, false> keys(ctx);
    reg chain = V::load(iv);
    constexpr std::size_t lanes = 4;
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        // All cipher blocks are read before any output is stored: in and out may be one buffer.
        reg c[lanes], x[lanes];
        for (std::size_t j = 0; j < lanes; ++j) x[j] = c[j] = V::load(in + 16 * j);
        decrypt_states<V, rounds>(x, keys);
        for (std::size_t j = 0; j < lanes; ++j)
            V::store(out + 16 * j, V::xor_(x[j], j == 0 ? chain : c[j - 1]));
        chain = c[lanes - 1];
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        reg x[1] = {V::load(in)};
        const reg c = x[0];
        decrypt_states<V, rounds>(x, keys);
        V::store(out, V::xor_(x[0], chain));
        chain = c;
    }
    V::store(iv, chain);
}

// SubWord on the word in every column, and InvMixColumns of one column, for the key schedules.
template <class V>
struct primitives {
    static std::uint32_t sub_word(std::uint32_t t) {
        const typename V::reg x = linear<V>(encrypt_in, V::broadcast_word(t));
        return V::first_word(
            V::xor_(output<V>(sbox_last, invert<V>(x)), V::broadcast_byte(sbox_constant)));
    }
    static std::uint32_t sub_rot_word(std::uint32_t t) { return sub_word(schedule::rot_word(t)); }
    static std::uint32_t inv_mix(std::uint32_t t) {
        const typename V::reg x = V::broadcast_word(t);
        const table16& rot = rotate1;
        typename V::reg u =
            V::xor_(permute<V>(linear<V>(multiple<9>, x), rot), linear<V>(multiple<13>, x));
        u = V::xor_(permute<V>(u, rot), linear<V>(multiple<11>, x));
        return V::first_word(V::xor_(permute<V>(u, rot), linear<V>(multiple<14>, x)));
    }
};

// The backend's functions over one set of vector operations.
template <class V>
struct functions {
    static void expand_encrypt_key(const std::uint8_t* key, unsigned key_bytes,
                                   cipher_context& ctx) {
        schedule::expand_encrypt<primitives<V>>(key, key_bytes, ctx);
    }
    static void expand_decrypt_key(const std::uint8_t* key, unsigned key_bytes,
                                   cipher_context& ctx) {
        schedule::expand_decrypt<primitives<V>>(key, key_bytes, ctx);
    }
    static void encrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                              unsigned rounds) {
        with_rounds(rounds, [&](auto n) { encrypt_block_n<V, n.value>(in, out, ctx); });
    }
    static void decrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                              unsigned rounds) {
        with_rounds(rounds, [&](auto n) { decrypt_block_n<V, n.value>(in, out, ctx); });
    }
    static void encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
        with_rounds(rounds, [&](auto n) { encrypt_cbc_n<V, n.value>(in, out, blocks, iv, ctx); });
    }
    static void decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                            std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
        with_rounds(rounds, [&](auto n) { decrypt_cbc_n<V, n.value>(in, out, blocks, iv, ctx); });
    }
};

}  // namespace
}  // namespace quarlock::vperm
