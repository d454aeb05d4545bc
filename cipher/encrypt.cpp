// Forward cipher: the FIPS-197 key expansion and block encryption over the round tables.
#include "cipher/portable.hpp"

namespace quarlock {
namespace {

// One forward round over table set t: SubBytes, ShiftRows and, with the round tables,
// MixColumns; row r of output column c comes from input column c + r.
[[gnu::always_inline]] inline block_state fwd_round_over(const table_set& t, block_state s,
                                                         const std::uint32_t* rk) {
    // Columns count modulo 4: for output column 3, row 1 comes from column 3 + 1 = 0 and row 3
    // from column 2. As s is a copy, no column sees another's new value.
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

// The final round has no MixColumns; it differs from fwd_round in its table set alone, the shift
// of rows and the key addition being the same.
[[gnu::always_inline]] inline block_state fwd_last_round(block_state s, const std::uint32_t* rk) {
    return fwd_round_over(fwd_last_tables, s, rk);
}

}  // namespace

int expand_encrypt_key_128(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* rk = ctx.round_keys;
    std::uint32_t w[4];
    // w is a sliding window over the last four words of the schedule. Each step overwrites it in
    // place, so it must be stored before the next step runs.
    load_key(key, w);
    store_words(rk, w);
    expand_step_128(w, round_constants[0]);
    store_words(rk + 4, w);
    expand_step_128(w, round_constants[1]);
    store_words(rk + 8, w);
    expand_step_128(w, round_constants[2]);
    store_words(rk + 12, w);
    expand_step_128(w, round_constants[3]);
    store_words(rk + 16, w);
    expand_step_128(w, round_constants[4]);
    store_words(rk + 20, w);
    expand_step_128(w, round_constants[5]);
    store_words(rk + 24, w);
    expand_step_128(w, round_constants[6]);
    store_words(rk + 28, w);
    expand_step_128(w, round_constants[7]);
    store_words(rk + 32, w);
    expand_step_128(w, round_constants[8]);
    store_words(rk + 36, w);
    // The tenth step gives words 40 to 43, which complete the 4 * 11 = 44 words of eleven round
    // keys.
    expand_step_128(w, round_constants[9]);
    store_words(rk + 40, w);
    set_round_info(ctx, 10);
    return 0;
}

int expand_encrypt_key_192(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* rk = ctx.round_keys;
    std::uint32_t w[6];
    load_key(key, w);
    // Six words at a time do not line up with rounds of four, but the forward schedule is stored
    // in order, so they can simply follow one another. Round 1 is rk[4] to rk[7]: two words of the
    // key and two of the first step.
    store_words(rk, w);
    expand_step_192(w, round_constants[0]);
    store_words(rk + 6, w);
    expand_step_192(w, round_constants[1]);
    store_words(rk + 12, w);
    expand_step_192(w, round_constants[2]);
    store_words(rk + 18, w);
    expand_step_192(w, round_constants[3]);
    store_words(rk + 24, w);
    expand_step_192(w, round_constants[4]);
    store_words(rk + 30, w);
    expand_step_192(w, round_constants[5]);
    store_words(rk + 36, w);
    expand_step_192(w, round_constants[6]);
    store_words(rk + 42, w);
    // Key and seven steps give 6 + 7 * 6 = 48 words of the 52 needed, so four words of the eighth
    // step are stored and the window's last two are not.
    expand_step_192<true>(w, round_constants[7]);
    store_words(rk + 48, w, 4);
    set_round_info(ctx, 12);
    return 0;
}

int expand_encrypt_key_256(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* rk = ctx.round_keys;
    std::uint32_t w[8];
    load_key(key, w);
    store_words(rk, w);
    expand_step_256(w, round_constants[0]);
    store_words(rk + 8, w);
    expand_step_256(w, round_constants[1]);
    store_words(rk + 16, w);
    expand_step_256(w, round_constants[2]);
    store_words(rk + 24, w);
    expand_step_256(w, round_constants[3]);
    store_words(rk + 32, w);
    expand_step_256(w, round_constants[4]);
    store_words(rk + 40, w);
    expand_step_256(w, round_constants[5]);
    store_words(rk + 48, w);
    // Key and six steps give 8 + 6 * 8 = 56 words of the 60 needed, so the seventh step supplies
    // just four, at rk[56] to rk[59].
    expand_step_256<true>(w, round_constants[6]);
    store_words(rk + 56, w, 4);
    set_round_info(ctx, 14);
    return 0;
}

// Takes the key length in bytes or in bits, as expand_decrypt_key does. Any other value returns -1
// and leaves ctx as it was.
int expand_encrypt_key(const std::uint8_t* key, unsigned key_length, cipher_context& ctx) {
    switch (key_length) {
        case 16:
        case 128: return expand_encrypt_key_128(key, ctx);
        case 24:
        case 192: return expand_encrypt_key_192(key, ctx);
        case 32:
        case 256: return expand_encrypt_key_256(key, ctx);
        default: return -1;
    }
}

namespace {

[[gnu::always_inline]] inline block_state encrypt_state(block_state s, const std::uint32_t* rk,
                                                       unsigned rounds) {
    // The first round key is added before any round, which is why a schedule holds one key more
    // than there are rounds.
    s = {s.c0 ^ rk[0], s.c1 ^ rk[1], s.c2 ^ rk[2], s.c3 ^ rk[3]};
    rk += 4;
    // 14 rounds run two before the point where 12 rounds start, 12 two before the common ten.
    if (rounds > 10) {
        if (rounds > 12) {
            s = fwd_round(s, rk);
            s = fwd_round(s, rk + 4);
            rk += 8;
        }
        s = fwd_round(s, rk);
        s = fwd_round(s, rk + 4);
        rk += 8;
    }
    // Nine full rounds and the last one make the common ten. The branches above have moved rk so
    // that rk + 36 is the final key in each case: word 40 for 10 rounds, 4 + 8 + 36 = 48 for 12,
    // and 56 for 14.
    s = fwd_round(s, rk);
    s = fwd_round(s, rk + 4);
    s = fwd_round(s, rk + 8);
    s = fwd_round(s, rk + 12);
    s = fwd_round(s, rk + 16);
    s = fwd_round(s, rk + 20);
    s = fwd_round(s, rk + 24);
    s = fwd_round(s, rk + 28);
    s = fwd_round(s, rk + 32);
    return fwd_last_round(s, rk + 36);
}

}  // namespace

void encrypt_block_portable(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                            unsigned rounds) {
    // The result is complete before store_block writes it, so out may be in.
    store_block(out, encrypt_state(load_block(in), ctx.round_keys, rounds));
}

void encrypt_cbc_portable(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                          std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    block_state chain = load_block(iv);
    for (std::size_t i = 0; i < blocks; ++i, in += 16, out += 16) {
        const block_state p = load_block(in);
        // Each block's input depends on the cipher block before it, so blocks cannot run side by
        // side as they do in decrypt_cbc_portable. chain is both this block's output and the next
        // block's mask.
        chain = encrypt_state({p.c0 ^ chain.c0, p.c1 ^ chain.c1, p.c2 ^ chain.c2, p.c3 ^ chain.c3},
                              ctx.round_keys, rounds);
        store_block(out, chain);
    }
    // The last cipher block is handed back in iv, so that a long message can be encrypted over
    // several calls, provided they run in order and share the same iv buffer.
    store_block(iv, chain);
}

}  // namespace quarlock
