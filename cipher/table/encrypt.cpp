// Forward cipher of the table backend: block encryption over the round tables.
#include "backend.hpp"
#include "rounds.hpp"
#include "table/table.hpp"

namespace quarlock {
namespace {

// One forward round over table set t: SubBytes, ShiftRows and, with the round tables,
// MixColumns; row r of output column c comes from input column c + r.
[[gnu::always_inline]] inline block_state fwd_round_over(const table_set& t, block_state s,
                                                         const std::uint32_t* rk) {
    // Table k already holds its product rotated for row k, so four lookups and the key word finish
    // a column. Column indices wrap modulo 4: output column 3 reads rows 0 to 3 from c3, c0, c1
    // and c2.
    return {t[0][byte_of(s.c0, 0)] ^ t[1][byte_of(s.c1, 1)] ^ t[2][byte_of(s.c2, 2)] ^
                t[3][byte_of(s.c3, 3)] ^ rk[0],
            t[0][byte_of(s.c1, 0)] ^ t[1][byte_of(s.c2, 1)] ^ t[2][byte_of(s.c3, 2)] ^
                t[3][byte_of(s.c0, 3)] ^ rk[1],
            t[0][byte_of(s.c2, 0)] ^ t[1][byte_of(s.c3, 1)] ^ t[2][byte_of(s.c0, 2)] ^
                t[3][byte_of(s.c1, 3)] ^ rk[2],
            t[0][byte_of(s.c3, 0)] ^ t[1][byte_of(s.c0, 1)] ^ t[2][byte_of(s.c1, 2)] ^
                t[3][byte_of(s.c2, 3)] ^ rk[3]};
}

[[gnu::always_inline]] inline block_state fwd_round(block_state s, const std::uint32_t* rk) {
    return fwd_round_over(fwd_round_tables, s, rk);
}

// Each last-round table fills only its own row's byte, so the XORs merely assemble the column and
// MixColumns is left out, as AES requires of its final round.
[[gnu::always_inline]] inline block_state fwd_last_round(block_state s, const std::uint32_t* rk) {
    return fwd_round_over(fwd_last_tables, s, rk);
}

template <unsigned rounds>
[[gnu::always_inline]] inline block_state encrypt_state(block_state s, const std::uint32_t* rk) {
    // Key words 0 to 3 go in before any substitution. With 10 rounds, the loop then uses words 4
    // to 39 and the last round words 40 to 43.
    s = {s.c0 ^ rk[0], s.c1 ^ rk[1], s.c2 ^ rk[2], s.c3 ^ rk[3]};
    for (unsigned r = 1; r < rounds; ++r) s = fwd_round(s, rk + std::size_t{4} * r);
    return fwd_last_round(s, rk + std::size_t{4} * rounds);
}

// Each block's input depends on the previous cipher block, so the blocks run strictly one after
// another.
template <unsigned rounds>
void encrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    block_state chain = load_block(iv);
    for (std::size_t i = 0; i < blocks; ++i, in += 16, out += 16) {
        // The plaintext is read before its cipher block is stored, so in and out may be the same
        // buffer.
        const block_state p = load_block(in);
        chain = encrypt_state<rounds>(
            {p.c0 ^ chain.c0, p.c1 ^ chain.c1, p.c2 ^ chain.c2, p.c3 ^ chain.c3}, ctx.round_keys);
        store_block(out, chain);
    }
    // The last cipher block becomes the next call's iv, so a message can be split across calls;
    // with zero blocks, chain is still the loaded iv.
    store_block(iv, chain);
}

}  // namespace

void encrypt_block_table(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds) {
    // The run-time count becomes the constant n.value, which the round templates need as an
    // argument.
    with_rounds(rounds, [&](auto n) {
        store_block(out, encrypt_state<n.value>(load_block(in), ctx.round_keys));
    });
}

void encrypt_cbc_table(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

namespace {
bool always() { return true; }
}  // namespace

// Without extern, a const object at namespace scope has internal linkage unless an earlier
// declaration gave it external linkage.
extern const backend table_backend = {
    .name = "table",
    .constant_time = false,
    .supported = always,
    .encrypt_block = encrypt_block_table,
    .decrypt_block = decrypt_block_table,
    .encrypt_cbc = encrypt_cbc_table,
    .decrypt_cbc = decrypt_cbc_table,
    .expand_encrypt_key = expand_encrypt_key_table,
    .expand_decrypt_key = expand_decrypt_key_table,
};

}  // namespace quarlock
