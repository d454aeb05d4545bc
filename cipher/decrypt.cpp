// Inverse cipher: the equivalent inverse cipher of FIPS-197 5.3.5 over the inverse tables.
//
// The decryption schedules run the key expansion once and store each word at its mirrored
// place. InvMixColumns is linear over XOR, so past the first 2*Nk words they stay in the
// InvMixColumns domain: only the SubWord terms go through the inv_mix_tables, and the plain
// words that feed them are carried in locals, never stored.
#include "cipher/portable.hpp"

namespace quarlock {
namespace {

// Word i of the expansion belongs to round i/4, which the schedule keeps at round Nr - i/4.
template <unsigned rounds, unsigned first, unsigned n>
[[gnu::always_inline]] inline void store_mirrored(std::uint32_t* dk, const std::uint32_t (&v)[n],
                                                  unsigned count = n) {
    for (unsigned j = 0; j < count; ++j) {
        // The window may start or end inside a round, as with six-word steps, so each word finds
        // its own round. The rounds run backwards, but the four words of a round keep their order.
        // With 12 rounds, word 6 goes to 4 * (12 - 1) + 2 = 46, and word 8 to 4 * (12 - 2) + 0 =
        // 40.
        const unsigned i = first + j;
        dk[4 * (rounds - i / 4) + i % 4] = v[j];
    }
}

// The entry into the InvMixColumns domain, used once in each schedule. From then on d must take
// every step that w takes, through the imc_step functions, or the two stop matching.
template <unsigned n>
[[gnu::always_inline]] inline void inv_mix_words(const std::uint32_t (&w)[n], std::uint32_t (&d)[n]) {
    for (unsigned j = 0; j < n; ++j) d[j] = inv_mix_word(w[j]);
}

// One expansion step for Nk = 4, carried out both on the plain words w and on their
// InvMixColumns images d.
[[gnu::always_inline]] inline void imc_step_128(std::uint32_t (&w)[4], std::uint32_t (&d)[4],
                                                std::uint32_t rc) {
    // SubWord is not linear, so s has to come from the plain w[3], and before the lines below
    // overwrite it.
    const std::uint32_t s = sub_rot_word(w[3]) ^ rc;
    w[0] ^= s;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    // The image of w[0] ^ s is d[0] ^ inv_mix_word(s), and the other words follow by XOR alone.
    // One inv_mix_word thus serves four schedule words.
    d[0] ^= inv_mix_word(s);
    d[1] ^= d[0];
    d[2] ^= d[1];
    d[3] ^= d[2];
}

// The six-word form of the same step for Nk = 6: s is drawn from w[5], and a single inv_mix_word
// carries it into all six images.
[[gnu::always_inline]] inline void imc_step_192(std::uint32_t (&w)[6], std::uint32_t (&d)[6],
                                                std::uint32_t rc) {
    const std::uint32_t s = sub_rot_word(w[5]) ^ rc;
    w[0] ^= s;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    w[4] ^= w[3];
    w[5] ^= w[4];
    d[0] ^= inv_mix_word(s);
    d[1] ^= d[0];
    d[2] ^= d[1];
    d[3] ^= d[2];
    d[4] ^= d[3];
    d[5] ^= d[4];
}

[[gnu::always_inline]] inline void imc_step_256(std::uint32_t (&w)[8], std::uint32_t (&d)[8],
                                                std::uint32_t rc) {
    const std::uint32_t s = sub_rot_word(w[7]) ^ rc;
    w[0] ^= s;
    w[1] ^= w[0];
    w[2] ^= w[1];
    w[3] ^= w[2];
    // With Nk = 8 the middle word passes through SubWord as well, with no rotation and no round
    // constant. It takes w[3] as just updated, so this line cannot move above the first half.
    const std::uint32_t u = sub_word(w[3]);
    w[4] ^= u;
    w[5] ^= w[4];
    w[6] ^= w[5];
    w[7] ^= w[6];
    d[0] ^= inv_mix_word(s);
    d[1] ^= d[0];
    d[2] ^= d[1];
    d[3] ^= d[2];
    // The second nonlinear term needs an image of its own, so a step costs two inv_mix_word calls
    // for eight words. Leaving u unmixed here would spoil d[4] to d[7] and all later steps.
    d[4] ^= inv_mix_word(u);
    d[5] ^= d[4];
    d[6] ^= d[5];
    d[7] ^= d[6];
}

// One inverse round over table set t; InvShiftRows takes row r of output column c from input
// column c - r.
[[gnu::always_inline]] inline block_state inv_round_over(const table_set& t, block_state s,
                                                         const std::uint32_t* dk) {
    // Columns count modulo 4: for output column 0, row 1 comes from column 0 - 1 = 3 and row 3
    // from column 1. As s is a copy, all four columns are built from the state before the round.
    return {t[0][byte_of(s.c0, 0)] ^ t[1][byte_of(s.c3, 1)] ^ t[2][byte_of(s.c2, 2)] ^
                t[3][byte_of(s.c1, 3)] ^ dk[0],
            t[0][byte_of(s.c1, 0)] ^ t[1][byte_of(s.c0, 1)] ^ t[2][byte_of(s.c3, 2)] ^
                t[3][byte_of(s.c2, 3)] ^ dk[1],
            t[0][byte_of(s.c2, 0)] ^ t[1][byte_of(s.c1, 1)] ^ t[2][byte_of(s.c0, 2)] ^
                t[3][byte_of(s.c3, 3)] ^ dk[2],
            t[0][byte_of(s.c3, 0)] ^ t[1][byte_of(s.c2, 1)] ^ t[2][byte_of(s.c1, 2)] ^
                t[3][byte_of(s.c0, 3)] ^ dk[3]};
}

// For the inner rounds: dk must point to words in the InvMixColumns domain, as the schedules store
// them for all rounds but the first and last.
[[gnu::always_inline]] inline block_state inv_round(block_state s, const std::uint32_t* dk) {
    return inv_round_over(inv_round_tables, s, dk);
}

// The final round has no InvMixColumns, and its key is the first four words of the cipher key,
// stored unmixed.
[[gnu::always_inline]] inline block_state inv_last_round(block_state s, const std::uint32_t* dk) {
    return inv_round_over(inv_last_tables, s, dk);
}

}  // namespace

int expand_decrypt_key_128(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t w[4], d[4];
    load_key(key, w);
    // Words 0 to 3 land at dk[40] to dk[43], the key of the last inverse round, and so stay plain.
    store_mirrored<10, 0>(dk, w);
    expand_step_128(w, round_constants[0]);
    // Four calls here and one in each of the eight steps below make 12 inv_mix_word calls for nine
    // round keys, where mixing each word would take 36.
    inv_mix_words(w, d);
    store_mirrored<10, 4>(dk, d);
    imc_step_128(w, d, round_constants[1]);
    store_mirrored<10, 8>(dk, d);
    imc_step_128(w, d, round_constants[2]);
    store_mirrored<10, 12>(dk, d);
    imc_step_128(w, d, round_constants[3]);
    store_mirrored<10, 16>(dk, d);
    imc_step_128(w, d, round_constants[4]);
    store_mirrored<10, 20>(dk, d);
    imc_step_128(w, d, round_constants[5]);
    store_mirrored<10, 24>(dk, d);
    imc_step_128(w, d, round_constants[6]);
    store_mirrored<10, 28>(dk, d);
    imc_step_128(w, d, round_constants[7]);
    store_mirrored<10, 32>(dk, d);
    imc_step_128(w, d, round_constants[8]);
    store_mirrored<10, 36>(dk, d);
    // Words 40 to 43 go to dk[0] to dk[3], which are XORed in before the first inverse round and
    // must be plain. So w advances alone and d is left behind.
    expand_step_128(w, round_constants[9]);
    store_mirrored<10, 40>(dk, w);
    set_round_info(ctx, 10);
    return 0;
}

int expand_decrypt_key_192(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t w[6], d[6];
    load_key(key, w);
    // Just four of the six key words belong to round 0 and stay plain.
    store_mirrored<12, 0>(dk, w, 4);
    // Words 4 and 5 already belong to round 1, an inner round, so they are mixed; words 6 and 7
    // from the first step complete that round.
    const std::uint32_t key_tail[2] = {inv_mix_word(w[4]), inv_mix_word(w[5])};
    store_mirrored<12, 4>(dk, key_tail);
    expand_step_192(w, round_constants[0]);
    inv_mix_words(w, d);
    store_mirrored<12, 6>(dk, d);
    imc_step_192(w, d, round_constants[1]);
    store_mirrored<12, 12>(dk, d);
    imc_step_192(w, d, round_constants[2]);
    store_mirrored<12, 18>(dk, d);
    imc_step_192(w, d, round_constants[3]);
    store_mirrored<12, 24>(dk, d);
    imc_step_192(w, d, round_constants[4]);
    store_mirrored<12, 30>(dk, d);
    imc_step_192(w, d, round_constants[5]);
    store_mirrored<12, 36>(dk, d);
    imc_step_192(w, d, round_constants[6]);
    store_mirrored<12, 42>(dk, d);
    // The schedule has 4 * 13 = 52 words, and 48 are in place, so four words of this last step are
    // stored, plain, at dk[0] to dk[3].
    expand_step_192<true>(w, round_constants[7]);
    store_mirrored<12, 48>(dk, w, 4);
    set_round_info(ctx, 12);
    return 0;
}

int expand_decrypt_key_256(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t w[8], d[8];
    load_key(key, w);
    store_mirrored<14, 0>(dk, w, 4);
    // The second half of the key is the whole of round 1, so it is mixed and goes to dk[52] to
    // dk[55].
    const std::uint32_t key_tail[4] = {inv_mix_word(w[4]), inv_mix_word(w[5]), inv_mix_word(w[6]),
                                       inv_mix_word(w[7])};
    store_mirrored<14, 4>(dk, key_tail);
    expand_step_256(w, round_constants[0]);
    inv_mix_words(w, d);
    store_mirrored<14, 8>(dk, d);
    imc_step_256(w, d, round_constants[1]);
    store_mirrored<14, 16>(dk, d);
    imc_step_256(w, d, round_constants[2]);
    store_mirrored<14, 24>(dk, d);
    imc_step_256(w, d, round_constants[3]);
    store_mirrored<14, 32>(dk, d);
    imc_step_256(w, d, round_constants[4]);
    store_mirrored<14, 40>(dk, d);
    imc_step_256(w, d, round_constants[5]);
    store_mirrored<14, 48>(dk, d);
    // Of the 4 * 15 = 60 words, 56 are in place. The last four are the plain key that decryption
    // adds first.
    expand_step_256<true>(w, round_constants[6]);
    store_mirrored<14, 56>(dk, w, 4);
    set_round_info(ctx, 14);
    return 0;
}

// The key length may be given in bytes or in bits. Any other value returns -1 before key is read
// or ctx is written.
int expand_decrypt_key(const std::uint8_t* key, unsigned key_length, cipher_context& ctx) {
    switch (key_length) {
        case 16:
        case 128: return expand_decrypt_key_128(key, ctx);
        case 24:
        case 192: return expand_decrypt_key_192(key, ctx);
        case 32:
        case 256: return expand_decrypt_key_256(key, ctx);
        default: return -1;
    }
}

namespace {

// Decrypts n independent blocks round by round, so their table lookups overlap.
template <unsigned n>
[[gnu::always_inline]] inline void decrypt_states(block_state (&s)[n], const std::uint32_t* dk,
                                                  unsigned rounds) {
    // Each call takes all n states through one round before the next round starts. k is the same
    // for all of them, since the blocks share a schedule.
    auto all = [&s](const std::uint32_t* k) {
        for (unsigned j = 0; j < n; ++j) s[j] = inv_round(s[j], k);
    };
    for (unsigned j = 0; j < n; ++j)
        s[j] = {s[j].c0 ^ dk[0], s[j].c1 ^ dk[1], s[j].c2 ^ dk[2], s[j].c3 ^ dk[3]};
    dk += 4;
    // The extra rounds come first, and dk moves past them, so the offsets below fit all three key
    // sizes. With 14 rounds dk has moved 4 + 8 + 8 = 20 words, and the last key is at 20 + 36 =
    // 56; with 10 rounds it is at 4 + 36 = 40. rounds must match the schedule that filled dk.
    if (rounds > 10) {
        if (rounds > 12) {
            all(dk);
            all(dk + 4);
            dk += 8;
        }
        all(dk);
        all(dk + 4);
        dk += 8;
    }
    all(dk);
    all(dk + 4);
    all(dk + 8);
    all(dk + 12);
    all(dk + 16);
    all(dk + 20);
    all(dk + 24);
    all(dk + 28);
    all(dk + 32);
    for (unsigned j = 0; j < n; ++j) s[j] = inv_last_round(s[j], dk + 36);
}

}  // namespace

void decrypt_block_portable(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                            unsigned rounds) {
    // The whole block is in s before out is written, so in and out may be the same buffer.
    block_state s[1] = {load_block(in)};
    decrypt_states(s, ctx.round_keys, rounds);
    store_block(out, s[0]);
}

void decrypt_cbc_portable(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                          std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    block_state chain = load_block(iv);
    constexpr unsigned lanes = 4;
    // A plain block needs just its own cipher block and the one before, both known in advance, so
    // four can run together. Eleven blocks make two passes here and leave three for the loop
    // below.
    for (; blocks >= lanes; blocks -= lanes, in += 16 * lanes, out += 16 * lanes) {
        // All cipher blocks are read before out, which may be the same buffer, is written.
        block_state c[lanes], d[lanes];
        // d is decrypted in place, while c keeps the cipher blocks for the XOR with the next
        // block.
        for (unsigned j = 0; j < lanes; ++j) d[j] = c[j] = load_block(in + 16 * j);
        decrypt_states(d, ctx.round_keys, rounds);
        for (unsigned j = 0; j < lanes; ++j) {
            const block_state prev = j == 0 ? chain : c[j - 1];
            store_block(out + 16 * j, {d[j].c0 ^ prev.c0, d[j].c1 ^ prev.c1, d[j].c2 ^ prev.c2,
                                       d[j].c3 ^ prev.c3});
        }
        // Taken from the copy in c, because in may by now hold plaintext.
        chain = c[lanes - 1];
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const block_state c = load_block(in);
        block_state d[1] = {c};
        decrypt_states(d, ctx.round_keys, rounds);
        store_block(out, {d[0].c0 ^ chain.c0, d[0].c1 ^ chain.c1, d[0].c2 ^ chain.c2,
                          d[0].c3 ^ chain.c3});
        chain = c;
    }
    // iv becomes the last cipher block, so a further call can carry on the chain. With zero blocks
    // neither loop runs, and the words loaded from iv are written back.
    store_block(iv, chain);
}

}  // namespace quarlock
