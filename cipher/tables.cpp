// The AES tables, built at compile time from the S-box construction of FIPS-197 5.1.1:
// the multiplicative inverse in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1, then the affine
// transform with the constant 0x63.
#include "cipher/tables.hpp"

namespace quarlock {
namespace {

constexpr std::uint8_t xtime(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    for (; b != 0; b >>= 1, a = xtime(a))
        if (b & 1) product ^= a;
    return product;
}

// x^254 is the inverse of x in GF(2^8) (0 maps to 0), by square and multiply.
constexpr std::uint8_t gf_inverse(std::uint8_t x) {
    std::uint8_t result = 1, power = x;
    for (unsigned e = 254; e != 0; e >>= 1, power = gf_mul(power, power))
        if (e & 1) result = gf_mul(result, power);
    return result;
}

constexpr std::uint8_t rotl8(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr std::array<std::uint8_t, 256> make_sbox() {
    std::array<std::uint8_t, 256> s{};
    for (std::size_t x = 0; x < 256; ++x) {
        const std::uint8_t b = gf_inverse(static_cast<std::uint8_t>(x));
        s[x] = static_cast<std::uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^
                                         0x63);
    }
    return s;
}

constexpr std::array<std::uint8_t, 256> sbox = make_sbox();

constexpr std::array<std::uint8_t, 256> make_inverse_sbox() {
    std::array<std::uint8_t, 256> is{};
    for (std::size_t x = 0; x < 256; ++x) is[sbox[x]] = static_cast<std::uint8_t>(x);
    return is;
}

constexpr std::array<std::uint8_t, 256> inverse_sbox = make_inverse_sbox();

constexpr std::uint32_t pack(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    return std::uint32_t{b0} | std::uint32_t{b1} << 8 | std::uint32_t{b2} << 16 |
           std::uint32_t{b3} << 24;
}

constexpr std::uint32_t rotl32(std::uint32_t x, int n) {
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// Table k is table 0 rotated left by 8k bits.
template <typename Entry>
constexpr table_set make_rotated(Entry entry) {
    table_set t{};
    for (std::size_t x = 0; x < 256; ++x) {
        const std::uint32_t e = entry(static_cast<std::uint8_t>(x));
        for (std::size_t k = 0; k < 4; ++k) t[k][x] = rotl32(e, static_cast<int>(8 * k));
    }
    return t;
}

// Table k holds the byte in row k alone.
constexpr table_set make_shifted(const std::array<std::uint8_t, 256>& box) {
    table_set t{};
    for (std::size_t x = 0; x < 256; ++x)
        for (std::size_t k = 0; k < 4; ++k) t[k][x] = std::uint32_t{box[x]} << (8 * k);
    return t;
}

constexpr std::array<std::uint32_t, 10> make_round_constants() {
    std::array<std::uint32_t, 10> rc{};
    std::uint8_t power = 1;
    for (auto& c : rc) {
        c = power;
        power = xtime(power);
    }
    return rc;
}

constexpr table_set fwd_round_value = make_rotated([](std::uint8_t x) {
    const std::uint8_t s = sbox[x];
    return pack(gf_mul(s, 2), s, s, gf_mul(s, 3));
});

constexpr table_set inv_round_value = make_rotated([](std::uint8_t x) {
    const std::uint8_t s = inverse_sbox[x];
    return pack(gf_mul(s, 14), gf_mul(s, 9), gf_mul(s, 13), gf_mul(s, 11));
});

constexpr table_set inv_mix_value = make_rotated([](std::uint8_t x) {
    return pack(gf_mul(x, 14), gf_mul(x, 9), gf_mul(x, 13), gf_mul(x, 11));
});

constexpr table_set fwd_last_value = make_shifted(sbox);
constexpr table_set inv_last_value = make_shifted(inverse_sbox);
constexpr std::array<std::uint32_t, 10> round_constants_value = make_round_constants();

// A rotation or byte-order slip breaks the build here.
static_assert(fwd_round_value[0][0] == 0xa56363c6 && fwd_round_value[1][0] == 0x6363c6a5 &&
              fwd_round_value[2][0] == 0x63c6a563 && fwd_round_value[3][0] == 0xc6a56363);
static_assert(inv_round_value[0][0] == 0x50a7f451);
static_assert(inv_mix_value[0][0] == 0 && inv_mix_value[0][1] == 0x0b0d090e);
static_assert(fwd_last_value[3][0] == 0x63000000 && inv_last_value[0][0] == 0x52);
static_assert(round_constants_value[8] == 0x1b && round_constants_value[9] == 0x36);

}  // namespace

constinit const std::array<std::uint32_t, 10> round_constants = round_constants_value;
constinit const table_set fwd_round_tables = fwd_round_value;
constinit const table_set fwd_last_tables = fwd_last_value;
constinit const table_set inv_round_tables = inv_round_value;
constinit const table_set inv_last_tables = inv_last_value;
constinit const table_set inv_mix_tables = inv_mix_value;


}  // namespace quarlock
