// Inverse cipher of the table backend: the equivalent inverse cipher of FIPS-197 5.3.5 over the
// inverse tables.
#include "rounds.hpp"
#include "table/table.hpp"

namespace quarlock {
namespace {

// One inverse round over table set t; InvShiftRows takes row r of output column c from input
// column c - r.
[[gnu::always_inline]] inline block_state inv_round_over(const table_set& t, block_state s,
                                                         const std::uint32_t* dk) {
    // The column index c - r wraps modulo 4: for output column 0, rows 0 to 3 come from columns 0,
    // 3, 2 and 1. The four words of dk are this round's key, one per column.
    return {t[0][byte_of(s.c0, 0)] ^ t[1][byte_of(s.c3, 1)] ^ t[2][byte_of(s.c2, 2)] ^
                t[3][byte_of(s.c1, 3)] ^ dk[0],
            t[0][byte_of(s.c1, 0)] ^ t[1][byte_of(s.c0, 1)] ^ t[2][byte_of(s.c3, 2)] ^
                t[3][byte_of(s.c2, 3)] ^ dk[1],
            t[0][byte_of(s.c2, 0)] ^ t[1][byte_of(s.c1, 1)] ^ t[2][byte_of(s.c0, 2)] ^
                t[3][byte_of(s.c3, 3)] ^ dk[2],
            t[0][byte_of(s.c3, 0)] ^ t[1][byte_of(s.c2, 1)] ^ t[2][byte_of(s.c1, 2)] ^
                t[3][byte_of(s.c0, 3)] ^ dk[3]};
}

[[gnu::always_inline]] inline block_state inv_round(block_state s, const std::uint32_t* dk) {
    return inv_round_over(inv_round_tables, s, dk);
}

// The cipher's final round has no InvMixColumns, so it needs a table set of its own; the lookup
// pattern stays the same.
[[gnu::always_inline]] inline block_state inv_last_round(block_state s, const std::uint32_t* dk) {
    return inv_round_over(inv_last_tables, s, dk);
}

// Decrypts n independent blocks round by round, so their table lookups overlap.
template <unsigned rounds, unsigned n>
[[gnu::always_inline]] inline void decrypt_states(block_state (&s)[n], const std::uint32_t* dk) {
    // The key words are read upwards from dk[0], so the schedule must already be in decryption
    // order, with the key that encryption applied last at the front.
    for (unsigned j = 0; j < n; ++j)
        s[j] = {s[j].c0 ^ dk[0], s[j].c1 ^ dk[1], s[j].c2 ^ dk[2], s[j].c3 ^ dk[3]};
    // Round r's key starts at word 4r: with 10 rounds this loop ends at words 36 to 39, and the
    // last round takes 40 to 43.
    for (unsigned r = 1; r < rounds; ++r)
        for (unsigned j = 0; j < n; ++j) s[j] = inv_round(s[j], dk + std::size_t{4} * r);
    for (unsigned j = 0; j < n; ++j) s[j] = inv_last_round(s[j], dk + std::size_t{4} * rounds);
}

// A CBC plain block is the deciphered block XOR the cipher block before it. Deciphering needs no
// earlier result, so four blocks can go through the rounds together.
template <unsigned rounds>
void decrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    block_state chain = load_block(iv);
    constexpr std::size_t lanes = 4;
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        // All cipher blocks are read before out, which may be the same buffer, is written.
        block_state c[lanes], d[lanes];
        // decrypt_states overwrites d in place; c keeps the cipher blocks for the chaining below.
        for (std::size_t j = 0; j < lanes; ++j) d[j] = c[j] = load_block(in + 16 * j);
        decrypt_states<rounds>(d, ctx.round_keys);
        for (std::size_t j = 0; j < lanes; ++j) {
            const block_state prev = j == 0 ? chain : c[j - 1];
            store_block(out + 16 * j, {d[j].c0 ^ prev.c0, d[j].c1 ^ prev.c1, d[j].c2 ^ prev.c2,
                                       d[j].c3 ^ prev.c3});
        }
        chain = c[lanes - 1];
    }
    // Takes the zero to three blocks left over: of 7, four go through the loop above and three
    // through this one.
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const block_state c = load_block(in);
        block_state d[1] = {c};
        decrypt_states<rounds>(d, ctx.round_keys);
        store_block(
            out, {d[0].c0 ^ chain.c0, d[0].c1 ^ chain.c1, d[0].c2 ^ chain.c2, d[0].c3 ^ chain.c3});
        chain = c;
    }
    // Leaves the last cipher block in iv, so that a following call continues the chain; with zero
    // blocks, chain is still the value loaded from iv.
    store_block(iv, chain);
}

}  // namespace

// The block is loaded whole before out is written, so in and out may be the same. A round count
// other than 10, 12 or 14 leaves out untouched.
void decrypt_block_table(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds) {
    with_rounds(rounds, [&](auto n) {
        block_state s[1] = {load_block(in)};
        decrypt_states<n.value>(s, ctx.round_keys);
        store_block(out, s[0]);
    });
}

void decrypt_cbc_table(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

}  // namespace quarlock
