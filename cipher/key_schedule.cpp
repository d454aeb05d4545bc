// The key schedules of FIPS-197 5.2 and, for the equivalent inverse cipher (FIPS-197 5.3.5), the
// decryption schedules: round keys in reverse order, the middle ones through InvMixColumns.
//
// The decryption schedules run the key expansion once and store each word at its mirrored
// place. InvMixColumns is linear over XOR, so past the first 2*Nk words they stay in the
// InvMixColumns domain: only the SubWord terms go through the inv_mix_tables, and the plain
// words that feed them are carried in locals, never stored.
#include "cipher/key_schedule.hpp"

namespace quarlock {
namespace {

// Word i of the expansion belongs to round i/4, which the schedule keeps at round Nr - i/4.
template <unsigned rounds, unsigned first, unsigned n>
[[gnu::always_inline]] inline void store_mirrored(std::uint32_t* dk, const std::uint32_t (&v)[n],
                                                  unsigned count = n) {
    for (unsigned j = 0; j < count; ++j) {
        const unsigned i = first + j;
        dk[4 * (rounds - i / 4) + i % 4] = v[j];
    }
}

template <unsigned n>
[[gnu::always_inline]] inline void inv_mix_words(const std::uint32_t (&w)[n], std::uint32_t (&d)[n]) {
    for (unsigned j = 0; j < n; ++j) d[j] = inv_mix_word(w[j]);
}


// One expansion step carried out both on the plain words w and on their InvMixColumns images d.
[[gnu::always_inline]] inline void imc_step_128(std::uint32_t (&w)[4], std::uint32_t (&d)[4],
                                                std::uint32_t rc) {
    d[0] ^= inv_mix_word(expand_step_128(w, rc));
    d[1] ^= d[0];
    d[2] ^= d[1];
    d[3] ^= d[2];
}

[[gnu::always_inline]] inline void imc_step_192(std::uint32_t (&w)[6], std::uint32_t (&d)[6],
                                                std::uint32_t rc) {
    d[0] ^= inv_mix_word(expand_step_192(w, rc));
    d[1] ^= d[0];
    d[2] ^= d[1];
    d[3] ^= d[2];
    d[4] ^= d[3];
    d[5] ^= d[4];
}

[[gnu::always_inline]] inline void imc_step_256(std::uint32_t (&w)[8], std::uint32_t (&d)[8],
                                                std::uint32_t rc) {
    const sub_terms t = expand_step_256(w, rc);
    d[0] ^= inv_mix_word(t.at0);
    d[1] ^= d[0];
    d[2] ^= d[1];
    d[3] ^= d[2];
    d[4] ^= inv_mix_word(t.at4);
    d[5] ^= d[4];
    d[6] ^= d[5];
    d[7] ^= d[6];
}

}  // namespace

int expand_encrypt_key_128_table(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* rk = ctx.round_keys;
    std::uint32_t w[4];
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
    expand_step_128(w, round_constants[9]);
    store_words(rk + 40, w);
    set_round_info(ctx, 10);
    return 0;
}

int expand_encrypt_key_192_table(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* rk = ctx.round_keys;
    std::uint32_t w[6];
    load_key(key, w);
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
    expand_step_192<true>(w, round_constants[7]);
    store_words(rk + 48, w, 4);
    set_round_info(ctx, 12);
    return 0;
}

int expand_encrypt_key_256_table(const std::uint8_t* key, cipher_context& ctx) {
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
    expand_step_256<true>(w, round_constants[6]);
    store_words(rk + 56, w, 4);
    set_round_info(ctx, 14);
    return 0;
}

int expand_decrypt_key_128_table(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t w[4], d[4];
    load_key(key, w);
    store_mirrored<10, 0>(dk, w);
    expand_step_128(w, round_constants[0]);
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
    expand_step_128(w, round_constants[9]);
    store_mirrored<10, 40>(dk, w);
    set_round_info(ctx, 10);
    return 0;
}

int expand_decrypt_key_192_table(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t w[6], d[6];
    load_key(key, w);
    store_mirrored<12, 0>(dk, w, 4);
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
    expand_step_192<true>(w, round_constants[7]);
    store_mirrored<12, 48>(dk, w, 4);
    set_round_info(ctx, 12);
    return 0;
}

int expand_decrypt_key_256_table(const std::uint8_t* key, cipher_context& ctx) {
    std::uint32_t* dk = ctx.round_keys;
    std::uint32_t w[8], d[8];
    load_key(key, w);
    store_mirrored<14, 0>(dk, w, 4);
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
    expand_step_256<true>(w, round_constants[6]);
    store_mirrored<14, 56>(dk, w, 4);
    set_round_info(ctx, 14);
    return 0;
}

}  // namespace quarlock
