// Constants of the vector-permute AES, derived at compile time from the field arithmetic.
//
// The S-box is computed, not looked up: a byte is mapped into the tower field GF((2^4)^2), where
// GF(16) = GF(2)[z]/(z^4 + z + 1) and an element is A*y + B with y^2 = y + mu. The cipher holds
// each byte in the coordinates (i, k) of A*y + B = (a*i)*y + k, a = 1/mu: there, with j = i + k,
// the inverse of the byte follows from
//   io = j + 1/(1/i + a/k),  jo = i + 1/(1/j + a/k):
// its coordinates are B' = 1/io and A' = (1 + mu)/io + mu/jo. Each step is a table of 16 entries
// on one nibble, which a byte shuffle (PSHUFB, TBL) applies to sixteen nibbles at once, or an
// exclusive or: no products of two unknowns, no logarithms, no memory address that depends on the
// data. 1/0 is "infinity", a table entry with its top bit set: it stays set through an exclusive
// or with a finite nibble, which the next shuffle turns into 0 (1/infinity = 0), and the two
// infinities of the byte 0 cancel. The linear maps into these coordinates and out of them (with
// the affine step, the MixColumns multiples and the next round's coordinates folded in) are two
// shuffles each, one per nibble.
//
// Everything here has internal linkage: see key_schedule.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gf256.hpp"

namespace quarlock::vperm {
namespace {  // NOLINT(cert-dcl59-cpp)

// The unit's own array types, not std::array: a file built with instruction-set flags must not
// emit shared inline functions, which the linker may pick for every other caller too, to run on
// processors without those instructions. These have internal linkage.
template <std::size_t n>
struct bytes {
    std::uint8_t v[n];
    constexpr std::uint8_t& operator[](std::size_t i) { return v[i]; }
    constexpr const std::uint8_t& operator[](std::size_t i) const { return v[i]; }
};
using table16 = bytes<16>;
using table256 = bytes<256>;
// A byte map by nibbles: t[0] on the low nibble (or io), t[1] on the high one (or jo).
struct table_pair {
    table16 t[2];
    constexpr table16& operator[](std::size_t i) { return t[i]; }
    constexpr const table16& operator[](std::size_t i) const { return t[i]; }
};

constexpr std::uint8_t gf16_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 4; ++i) {
        if (b & 1) r ^= a;
        a = static_cast<std::uint8_t>(a << 1);
        if (a & 0x10) a ^= 0x13;  // z^4 = z + 1
        b = static_cast<std::uint8_t>(b >> 1);
    }
    return r;
}

// mu: the first element for which y^2 + y + mu has no root in GF(16).
constexpr std::uint8_t find_mu() {
    for (std::uint8_t l = 1; l < 16; ++l) {
        bool root = false;
        for (std::uint8_t y = 0; y < 16; ++y) root = root || (gf16_mul(y, y) ^ y) == l;
        if (!root) return l;
    }
    return 0;
}
constexpr std::uint8_t mu = find_mu();
static_assert(mu != 0);

// Tower elements as bytes: a in the high nibble, b in the low one.
constexpr std::uint8_t tower_mul(std::uint8_t u, std::uint8_t v) {
    const std::uint8_t a = u >> 4, b = u & 15, c = v >> 4, d = v & 15;
    const std::uint8_t ac = gf16_mul(a, c);
    const std::uint8_t hi = ac ^ gf16_mul(a, d) ^ gf16_mul(b, c);
    const std::uint8_t lo = gf16_mul(ac, mu) ^ gf16_mul(b, d);
    return static_cast<std::uint8_t>(hi << 4 | lo);
}

// A root of the AES polynomial x^8 + x^4 + x^3 + x + 1 in the tower field: x -> beta is then a
// field isomorphism, linear over GF(2), fixed by the images of the eight basis bits.
constexpr std::uint8_t find_beta() {
    for (int c = 2; c < 256; ++c) {
        const auto b = static_cast<std::uint8_t>(c);
        std::uint8_t p[9] = {1};
        for (int i = 1; i <= 8; ++i) p[i] = tower_mul(p[i - 1], b);
        if ((p[8] ^ p[4] ^ p[3] ^ p[1] ^ p[0]) == 0) return b;
    }
    return 0;
}
constexpr std::uint8_t beta = find_beta();
static_assert(beta != 0);

constexpr table256 make_to_tower() {
    table256 t{};
    std::uint8_t powers[8] = {1};
    for (int i = 1; i < 8; ++i) powers[i] = tower_mul(powers[i - 1], beta);
    for (int x = 0; x < 256; ++x) {
        std::uint8_t v = 0;
        for (int i = 0; i < 8; ++i)
            if (x >> i & 1) v ^= powers[i];
        t[static_cast<std::size_t>(x)] = v;
    }
    return t;
}
constexpr table256 to_tower = make_to_tower();

constexpr table256 invert_map(const table256& m) {
    table256 inv{};
    for (int x = 0; x < 256; ++x)
        inv[m[static_cast<std::size_t>(x)]] = static_cast<std::uint8_t>(x);
    return inv;
}
constexpr table256 from_tower = invert_map(to_tower);
// The map is a field isomorphism: it carries products to products.
static_assert(tower_mul(to_tower[0x57], to_tower[0x83]) == to_tower[gf256::mul(0x57, 0x83)]);
static_assert(from_tower[to_tower[0xa7]] == 0xa7);

// The linear part of the S-box's affine step, and its inverse.
constexpr std::uint8_t affine(std::uint8_t b) {
    return static_cast<std::uint8_t>(b ^ gf256::rotl8(b, 1) ^ gf256::rotl8(b, 2) ^
                                     gf256::rotl8(b, 3) ^ gf256::rotl8(b, 4));
}
constexpr table256 make_affine() {
    table256 t{};
    for (int x = 0; x < 256; ++x)
        t[static_cast<std::size_t>(x)] = affine(static_cast<std::uint8_t>(x));
    return t;
}
constexpr table256 inverse_affine = invert_map(make_affine());

constexpr std::uint8_t gf16_inverse(std::uint8_t x) {
    for (std::uint8_t y = 1; y < 16; ++y)
        if (gf16_mul(x, y) == 1) return y;
    return 0;
}
constexpr std::uint8_t a = gf16_inverse(mu);

// A tower element A*y + B in the cipher's coordinates (i, k) = (mu*A, B), i in the high nibble;
// the map is linear over GF(2), as is every map into or out of these coordinates.
constexpr std::uint8_t coordinates(std::uint8_t t) {
    return static_cast<std::uint8_t>(gf16_mul(mu, static_cast<std::uint8_t>(t >> 4)) << 4 |
                                     (t & 15));
}
constexpr std::uint8_t to_coordinates(std::uint8_t x) { return coordinates(to_tower[x]); }

// The shuffle's result where both PSHUFB (0 for a set top bit) and TBL (0 for 16 and more) agree:
// the cipher's indices are nibbles or infinities, nibbles with the top bit set.
constexpr std::uint8_t look(const table16& t, std::uint8_t index) {
    if (index >= 16 && (index & 0x70) != 0) throw "an index the two shuffles read differently";
    return index >= 16 ? 0 : t[index];
}

constexpr std::uint8_t infinity = 0x80;
constexpr table16 make_inverse(std::uint8_t factor) {
    table16 t{};
    t[0] = infinity;
    for (std::uint8_t n = 1; n < 16; ++n) t[n] = gf16_mul(factor, gf16_inverse(n));
    return t;
}
constexpr table16 inverse16 = make_inverse(1);
constexpr table16 a_over = make_inverse(a);

// The two nibbles from which the tables below read the inverse.
struct inverse_nibbles {
    std::uint8_t io, jo;
};
constexpr inverse_nibbles invert(std::uint8_t x) {
    const auto i = static_cast<std::uint8_t>(x >> 4), k = static_cast<std::uint8_t>(x & 15);
    const auto j = static_cast<std::uint8_t>(i ^ k);
    const std::uint8_t ak = look(a_over, k);
    const auto iak = static_cast<std::uint8_t>(look(inverse16, i) ^ ak);
    const auto jak = static_cast<std::uint8_t>(look(inverse16, j) ^ ak);
    return {static_cast<std::uint8_t>(look(inverse16, iak) ^ j),
            static_cast<std::uint8_t>(look(inverse16, jak) ^ i)};
}

// A GF(2)-linear byte map as two nibble tables: f(x) = t[0][x & 15] ^ t[1][x >> 4].
template <typename F>
constexpr table_pair nibble_tables(F f) {
    table_pair t{};
    for (int n = 0; n < 16; ++n) {
        t[0][static_cast<std::size_t>(n)] = f(static_cast<std::uint8_t>(n));
        t[1][static_cast<std::size_t>(n)] = f(static_cast<std::uint8_t>(n << 4));
    }
    return t;
}
constexpr std::uint8_t apply(const table_pair& t, std::uint8_t x) {
    return static_cast<std::uint8_t>(t[0][x & 15] ^ t[1][x >> 4]);
}

// A linear map f of the inverse, read from io and jo: the tower elements (1 + mu)/io * y + 1/io
// and mu/jo * y, each put through f.
template <typename F>
constexpr table_pair output_tables(F f) {
    table_pair t{};
    for (std::uint8_t n = 0; n < 16; ++n) {
        const std::uint8_t v = gf16_inverse(n);
        t[0][n] = f(from_tower[static_cast<std::uint8_t>(gf16_mul(1 ^ mu, v) << 4 | v)]);
        t[1][n] = f(from_tower[static_cast<std::uint8_t>(gf16_mul(mu, v) << 4)]);
    }
    return t;
}
constexpr std::uint8_t read(const table_pair& t, inverse_nibbles v) {
    return static_cast<std::uint8_t>(look(t[0], v.io) ^ look(t[1], v.jo));
}

// Encryption holds the state in the coordinates of its bytes; decryption in the coordinates of
// their inverse affine step, so that InvSubBytes starts with the inversion as SubBytes does.
// The affine constant 0x63 is left out of every table and added with the round keys.
constexpr std::uint8_t encrypt_basis(std::uint8_t x) { return to_coordinates(x); }
constexpr std::uint8_t decrypt_basis(std::uint8_t x) { return to_coordinates(inverse_affine[x]); }
constexpr auto encrypt_in = nibble_tables(encrypt_basis);
constexpr auto decrypt_in = nibble_tables(decrypt_basis);

// Out of the inversion: S and 2*S in the next round's coordinates (3*S is their sum), S itself
// after the last round; the inverse's multiples 9, 11, 13, 14 for InvMixColumns, and the inverse
// itself after the last round.
constexpr auto sbox_out = output_tables([](std::uint8_t v) { return encrypt_basis(affine(v)); });
constexpr auto sbox2_out =
    output_tables([](std::uint8_t v) { return encrypt_basis(gf256::mul(2, affine(v))); });
constexpr auto sbox_last = output_tables(affine);
template <std::uint8_t c>
constexpr auto inverse_out = output_tables([](std::uint8_t v) {
    return decrypt_basis(gf256::mul(c, v));
});
constexpr auto inverse_last = output_tables([](std::uint8_t v) { return v; });
// InvMixColumns multiples of a plain byte, for the decryption key schedule.
template <std::uint8_t c>
constexpr auto multiple = nibble_tables([](std::uint8_t x) { return gf256::mul(c, x); });

// What the round keys carry besides the key: the S-box constant in the state's coordinates (a
// column of four equal bytes c comes out of MixColumns as c), or, before an InvSubBytes, the
// constant its inverse affine step removes.
constexpr std::uint8_t sbox_constant = 0x63;
constexpr std::uint8_t encrypt_key_constant = encrypt_basis(sbox_constant);
constexpr std::uint8_t decrypt_key_constant = decrypt_basis(sbox_constant);

// The S-box and its inverse as the cipher computes them, against their definitions, for every
// byte: the coordinates, the inversion by shuffles and the output tables together.
constexpr bool check_sboxes() {
    for (int n = 0; n < 256; ++n) {
        const auto x = static_cast<std::uint8_t>(n);
        const auto forward = static_cast<std::uint8_t>(
            read(sbox_last, invert(apply(encrypt_in, x))) ^ sbox_constant);
        if (forward != gf256::sbox_of(x)) return false;
        const auto middle = read(sbox_out, invert(apply(encrypt_in, x)));
        const auto twice = read(sbox2_out, invert(apply(encrypt_in, x)));
        if ((middle ^ encrypt_key_constant) != encrypt_basis(forward) ||
            (twice ^ encrypt_basis(gf256::mul(2, sbox_constant))) !=
                encrypt_basis(gf256::mul(2, forward)))
            return false;
        const auto y = static_cast<std::uint8_t>(apply(decrypt_in, x) ^ decrypt_key_constant);
        const auto backward = read(inverse_last, invert(y));
        if (gf256::sbox_of(backward) != x) return false;
        if (read(inverse_out<9>, invert(y)) != decrypt_basis(gf256::mul(9, backward))) return false;
    }
    return true;
}
static_assert(check_sboxes());

// Byte permutations of the state (column c, row r at byte 4c + r), as shuffle indices (byte p of
// the result is byte t[p] of the source): ShiftRows takes row r of column c from column c + r,
// InvShiftRows from column c - r; rotate<k> takes row r from row r + k of the same column.
constexpr table16 make_shift_rows(int direction) {
    table16 t{};
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t r = 0; r < 4; ++r) {
            const auto from = static_cast<std::size_t>(static_cast<int>(c) +
                                                       direction * static_cast<int>(r) + 4) %
                              4;
            t[4 * c + r] = static_cast<std::uint8_t>(4 * from + r);
        }
    return t;
}
constexpr table16 make_rotate(int k) {
    table16 t{};
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t r = 0; r < 4; ++r)
            t[4 * c + r] = static_cast<std::uint8_t>(4 * c + (r + static_cast<std::size_t>(k)) % 4);
    return t;
}
constexpr table16 rotate1 = make_rotate(1);
constexpr table16 inverse_permutation(const table16& t) {
    table16 u{};
    for (std::uint8_t p = 0; p < 16; ++p) u[t[p]] = p;
    return u;
}

// The rounds never move bytes for ShiftRows: the state after round r sits in the order order[r % 4]
// (byte p of the vector is byte order[p] of the state), ShiftRows being a relabelling of the
// positions, and MixColumns rotates rows through that order. The round key of round r is
// gathered into it, and the last round's output is put back in place.
struct round_orders {
    table16 order[4];      // the state's byte at each position
    table16 restore[4];    // the inverse: shuffles the state back into place
    table16 rotate[4][3];  // rotate<1..3> in that order
};
constexpr round_orders make_orders(const table16& shift) {
    round_orders o{};
    const table16 unshift = inverse_permutation(shift);
    table16 order{};
    for (std::uint8_t p = 0; p < 16; ++p) order[p] = p;
    for (std::size_t r = 0; r < 4; ++r) {
        o.order[r] = order;
        o.restore[r] = inverse_permutation(order);
        for (int k = 1; k <= 3; ++k) {
            const table16 rot = make_rotate(k);
            for (std::size_t p = 0; p < 16; ++p)
                o.rotate[r][static_cast<std::size_t>(k - 1)][p] = o.restore[r][rot[order[p]]];
        }
        table16 next{};
        for (std::size_t p = 0; p < 16; ++p) next[p] = unshift[order[p]];
        order = next;
    }
    for (std::uint8_t p = 0; p < 16; ++p)
        if (order[p] != p) throw "four rounds of ShiftRows must move no byte";
    return o;
}
constexpr round_orders encrypt_orders = make_orders(make_shift_rows(1));
constexpr round_orders decrypt_orders = make_orders(make_shift_rows(-1));

}  // namespace
}  // namespace quarlock::vperm
