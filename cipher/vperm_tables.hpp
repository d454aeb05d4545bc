// Constants of the vector-permute AES, derived at compile time from the field arithmetic.
//
// The S-box is computed, not looked up: a byte is mapped into the tower field GF((2^4)^2), where
// GF(16) = GF(2)[z]/(z^4 + z + 1) and an element is a*y + b with y^2 = y + lambda. There
//   (a*y + b)^-1 = (a*d)*y + ((a + b)*d),  d = (lambda*a^2 + b*(a + b))^-1,
// so the inverse takes a few GF(16) operations on nibbles, each a 16-entry table that a byte
// shuffle (PSHUFB, TBL) applies to sixteen nibbles at once: no memory address depends on the
// data. Products go through logarithms: the sum of two logarithms is reduced mod 15, and the
// logarithm of 0 has its top bit set, which makes the shuffle give 0. The linear maps into and
// out of the tower basis (with the affine step, and the MixColumns multiples folded in) are two
// shuffles each, one per nibble.
//
// Everything here has internal linkage: see key_schedule.hpp.
#pragma once

#include <array>
#include <cstdint>

namespace quarlock::vperm {
namespace {  // NOLINT(cert-dcl59-cpp)

using table16 = std::array<std::uint8_t, 16>;
using table256 = std::array<std::uint8_t, 256>;

constexpr std::uint8_t gf256_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) r ^= a;
        const bool carry = (a & 0x80) != 0;
        a = static_cast<std::uint8_t>(a << 1);
        if (carry) a ^= 0x1b;
        b = static_cast<std::uint8_t>(b >> 1);
    }
    return r;
}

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

// lambda: the first element for which y^2 + y + lambda has no root in GF(16).
constexpr std::uint8_t find_lambda() {
    for (std::uint8_t l = 1; l < 16; ++l) {
        bool root = false;
        for (std::uint8_t y = 0; y < 16; ++y) root = root || (gf16_mul(y, y) ^ y) == l;
        if (!root) return l;
    }
    return 0;
}
constexpr std::uint8_t lambda = find_lambda();
static_assert(lambda != 0);

// Tower elements as bytes: a in the high nibble, b in the low one.
constexpr std::uint8_t tower_mul(std::uint8_t u, std::uint8_t v) {
    const std::uint8_t a = u >> 4, b = u & 15, c = v >> 4, d = v & 15;
    const std::uint8_t ac = gf16_mul(a, c);
    const std::uint8_t hi = ac ^ gf16_mul(a, d) ^ gf16_mul(b, c);
    const std::uint8_t lo = gf16_mul(ac, lambda) ^ gf16_mul(b, d);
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
    for (int x = 0; x < 256; ++x) inv[m[static_cast<std::size_t>(x)]] = static_cast<std::uint8_t>(x);
    return inv;
}
constexpr table256 from_tower = invert_map(to_tower);
// The map is a field isomorphism: it carries products to products.
static_assert(tower_mul(to_tower[0x57], to_tower[0x83]) == to_tower[gf256_mul(0x57, 0x83)]);
static_assert(from_tower[to_tower[0xa7]] == 0xa7);

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}
// The linear part of the S-box's affine step, and its inverse.
constexpr std::uint8_t affine(std::uint8_t b) {
    return static_cast<std::uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4));
}
constexpr table256 make_affine() {
    table256 t{};
    for (int x = 0; x < 256; ++x) t[static_cast<std::size_t>(x)] = affine(static_cast<std::uint8_t>(x));
    return t;
}
constexpr table256 inverse_affine = invert_map(make_affine());

// A GF(2)-linear byte map as two nibble tables: f(x) = lo[x & 15] ^ hi[x >> 4]. `constant` is
// folded into the low table, which every byte reads once.
template <typename F>
constexpr std::array<table16, 2> nibble_tables(F f, std::uint8_t constant = 0) {
    std::array<table16, 2> t{};
    for (int n = 0; n < 16; ++n) {
        t[0][static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(f(static_cast<std::uint8_t>(n)) ^ constant);
        t[1][static_cast<std::size_t>(n)] = f(static_cast<std::uint8_t>(n << 4));
    }
    return t;
}

// Into the tower basis: for encryption the byte itself, for decryption the inverse affine step
// first, with its constant (S(x) = A(x^-1) + 0x63, so x^-1 = A^-1(S(x)) + A^-1(0x63)).
constexpr auto encrypt_in = nibble_tables([](std::uint8_t x) { return to_tower[x]; });
constexpr auto decrypt_in = nibble_tables([](std::uint8_t x) { return to_tower[inverse_affine[x]]; },
                                          to_tower[inverse_affine[0x63]]);

// Out of the tower basis: S and 2*S for encryption (3*S is their sum), and the inverse's
// multiples 1, 9, 11, 13, 14 for decryption's InvMixColumns.
constexpr auto sbox_out = nibble_tables([](std::uint8_t v) { return affine(from_tower[v]); }, 0x63);
constexpr auto sbox2_out = nibble_tables([](std::uint8_t v) { return gf256_mul(2, affine(from_tower[v])); },
                                         gf256_mul(2, 0x63));
template <std::uint8_t c>
constexpr auto inverse_out = nibble_tables([](std::uint8_t v) { return gf256_mul(c, from_tower[v]); });

// The output maps applied to a nibble given by its logarithm: the exponential folded into the
// table, so that the inverse's nibbles need not be formed. Without the low table's constant,
// since the logarithm of 0 looks up 0: the caller adds the constant.
// InvMixColumns multiples of a plain byte, for the decryption key schedule.
template <std::uint8_t c>
constexpr auto multiple = nibble_tables([](std::uint8_t x) { return gf256_mul(c, x); });

// GF(16) logarithms to the base z, exponentials, and what the inverse needs.
constexpr std::uint8_t log_of_zero = 0x80;
constexpr table16 make_exp() {
    table16 t{};
    std::uint8_t x = 1;
    for (int i = 0; i < 15; ++i) {
        t[static_cast<std::size_t>(i)] = x;
        x = gf16_mul(x, 2);
    }
    t[15] = 1;  // never read: reduced logarithms stay below 15
    return t;
}
constexpr table16 gf16_exp = make_exp();

template <typename Tables>
constexpr std::array<table16, 2> folded(const Tables& t) {
    std::array<table16, 2> f{};
    for (std::size_t i = 0; i < 15; ++i) {
        f[0][i] = static_cast<std::uint8_t>(t[0][gf16_exp[i]] ^ t[0][0]);
        f[1][i] = t[1][gf16_exp[i]];
    }
    return f;
}

// S and 2*S for encryption, the inverse's multiples for decryption, from the logarithms. The
// constants the folding leaves out add up, through MixColumns, to 0x63 in every byte.
constexpr auto sbox_from_logs = folded(sbox_out);
constexpr auto sbox2_from_logs = folded(sbox2_out);
template <std::uint8_t c>
constexpr auto inverse_from_logs = folded(inverse_out<c>);
constexpr std::uint8_t sbox_constant = 0x63;
static_assert((sbox2_out[0][0] ^ sbox_out[0][0]) == gf256_mul(3, 0x63));
constexpr table16 make_log() {
    table16 t{};
    t[0] = log_of_zero;
    for (int i = 0; i < 15; ++i) t[gf16_exp[static_cast<std::size_t>(i)]] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr table16 gf16_log = make_log();
constexpr table16 make_log_inverse() {
    table16 t{};
    t[0] = log_of_zero;
    for (int n = 1; n < 16; ++n) t[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>((15 - gf16_log[static_cast<std::size_t>(n)]) % 15);
    return t;
}
constexpr table16 gf16_log_inverse = make_log_inverse();
constexpr table16 make_lambda_square() {
    table16 t{};
    for (int n = 0; n < 16; ++n)
        t[static_cast<std::size_t>(n)] = gf16_mul(lambda, gf16_mul(static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n)));
    return t;
}
constexpr table16 lambda_square = make_lambda_square();
static_assert(gf16_exp[gf16_log[7]] == 7 && gf16_mul(9, gf16_exp[gf16_log_inverse[9]]) == 1);

// Byte permutations of the state (column c, row r at byte 4c + r): ShiftRows takes row r of
// column c from column c + r, InvShiftRows from column c - r; rotate<k> takes row r from row r + k
// of the same column.
constexpr table16 make_shift_rows(int direction) {
    table16 t{};
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t r = 0; r < 4; ++r) {
            const auto from = static_cast<std::size_t>(static_cast<int>(c) + direction * static_cast<int>(r) + 4) % 4;
            t[4 * c + r] = static_cast<std::uint8_t>(4 * from + r);
        }
    return t;
}
constexpr table16 shift_rows = make_shift_rows(1);
constexpr table16 inverse_shift_rows = make_shift_rows(-1);
template <int k>
constexpr table16 make_rotate() {
    table16 t{};
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t r = 0; r < 4; ++r) t[4 * c + r] = static_cast<std::uint8_t>(4 * c + (r + k) % 4);
    return t;
}

// The S-box this computes, checked against the one built from its definition in tables.cpp by
// the tests; here, the telling entries.
constexpr std::uint8_t sbox_of(std::uint8_t x) {
    const std::uint8_t t = to_tower[x];
    const std::uint8_t a = t >> 4, b = t & 15;
    const std::uint8_t s = a ^ b;
    const std::uint8_t delta = lambda_square[a] ^ gf16_mul(b, s);
    const std::uint8_t d = delta == 0 ? 0 : gf16_exp[gf16_log_inverse[delta]];
    const std::uint8_t v = static_cast<std::uint8_t>(gf16_mul(a, d) << 4 | gf16_mul(s, d));
    return static_cast<std::uint8_t>(sbox_out[0][v & 15] ^ sbox_out[1][v >> 4]);
}
static_assert(sbox_of(0x00) == 0x63 && sbox_of(0x01) == 0x7c && sbox_of(0x53) == 0xed && sbox_of(0xff) == 0x16);

}  // namespace
}  // namespace quarlock::vperm
