// The AES tables, built at compile time from the S-box and the field products of gf256.hpp.
#include "tables.hpp"

namespace quarlock {
namespace {

using gf256::inverse_sbox;
using gf256::mul;
using gf256::sbox;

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

constexpr table_set fwd_round_value = make_rotated([](std::uint8_t x) {
    const std::uint8_t s = sbox[x];
    return pack(mul(s, 2), s, s, mul(s, 3));
});

constexpr table_set inv_round_value = make_rotated([](std::uint8_t x) {
    const std::uint8_t s = inverse_sbox[x];
    return pack(mul(s, 14), mul(s, 9), mul(s, 13), mul(s, 11));
});

constexpr table_set inv_mix_value = make_rotated(
    [](std::uint8_t x) { return pack(mul(x, 14), mul(x, 9), mul(x, 13), mul(x, 11)); });

constexpr table_set fwd_last_value = make_shifted(sbox);
constexpr table_set inv_last_value = make_shifted(inverse_sbox);

// A rotation or byte-order slip breaks the build here.
static_assert(fwd_round_value[0][0] == 0xa56363c6 && fwd_round_value[1][0] == 0x6363c6a5 &&
              fwd_round_value[2][0] == 0x63c6a563 && fwd_round_value[3][0] == 0xc6a56363);
static_assert(inv_round_value[0][0] == 0x50a7f451);
static_assert(inv_mix_value[0][0] == 0 && inv_mix_value[0][1] == 0x0b0d090e);
static_assert(fwd_last_value[3][0] == 0x63000000 && inv_last_value[0][0] == 0x52);

}  // namespace

constinit const table_set fwd_round_tables = fwd_round_value;
constinit const table_set fwd_last_tables = fwd_last_value;
constinit const table_set inv_round_tables = inv_round_value;
constinit const table_set inv_last_tables = inv_last_value;
constinit const table_set inv_mix_tables = inv_mix_value;
}  // namespace quarlock
