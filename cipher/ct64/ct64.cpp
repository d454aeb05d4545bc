// The portable constant-time backend: the bitsliced cipher of bitslice.hpp, four blocks to a set
// of planes. CBC decryption runs two sets, eight blocks, round by round, so that the processor
// overlaps their work; encryption, one block after another by the CBC chain, runs each block
// alone in planes of its own (lone.hpp). Standard C++ only, byte loads and stores: any
// processor, either byte order.
#include "backend.hpp"
#include "ct64/bitslice.hpp"
#include "ct64/lone.hpp"
#include "key_schedule.hpp"
#include "rounds.hpp"
#include "quarlock/internal/wipe.hpp"

namespace quarlock {
namespace {

using ct64::planes;

constexpr std::uint8_t zero_block[16] = {};

// The schedule's round keys in planes, each copied into all four lanes; cleared when done. The
// decryption keys but the last carry the inverse S-box's offset.
template <unsigned rounds>
struct round_planes {
    planes k[rounds + 1];
    round_planes(const cipher_context& ctx, bool decryption) {
        for (std::size_t r = 0; r <= rounds; ++r) {
            std::uint8_t bytes[16];
            for (std::size_t c = 0; c < 4; ++c)
                gf256::store_word(bytes + 4 * c, ctx.round_keys[4 * r + c]);
            ct64::load_blocks(k[r], {bytes, bytes, bytes, bytes});
            secure_wipe(bytes);
            if (decryption && r < rounds) ct64::add_sbox_offset(k[r]);
        }
    }
    ~round_planes() { secure_wipe(k); }
    round_planes(const round_planes&) = delete;
    round_planes& operator=(const round_planes&) = delete;
};

// The encryption schedule laid out for one block; cleared when done.
template <unsigned rounds>
struct lone_round_keys {
    ct64::lone_keys<rounds> keys;
    explicit lone_round_keys(const cipher_context& ctx) {
        std::uint8_t bytes[rounds + 1][16];
        for (std::size_t r = 0; r <= rounds; ++r)
            for (std::size_t c = 0; c < 4; ++c)
                gf256::store_word(bytes[r] + 4 * c, ctx.round_keys[4 * r + c]);
        ct64::lay_out_keys<rounds>(keys, bytes);
        secure_wipe(bytes);
    }
    ~lone_round_keys() { secure_wipe(keys); }
    lone_round_keys(const lone_round_keys&) = delete;
    lone_round_keys& operator=(const lone_round_keys&) = delete;
};

// One block in lane 0 of four; the other lanes carry zeros. out may be in.
template <unsigned rounds>
[[gnu::always_inline]] inline void decrypt_one_block(const std::uint8_t* in, std::uint8_t* out,
                                                     const round_planes<rounds>& rk) {
    planes q[1];
    ct64::load_blocks(q[0], {in, zero_block, zero_block, zero_block});
    ct64::decrypt_sets<ct64::word64, rounds>(q, rk.k);
    std::uint8_t spare[3][16];
    ct64::store_blocks(q[0], {out, spare[0], spare[1], spare[2]});
}

template <unsigned rounds>
void encrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const lone_round_keys<rounds> rk(ctx);
    ct64::lone q;
    ct64::load_lone(q, in);
    ct64::encrypt_lone<rounds>(q, rk.keys);
    ct64::store_lone(q, out);
    secure_wipe(q);
}

template <unsigned rounds>
void decrypt_block_n(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const round_planes<rounds> rk(ctx, true);
    decrypt_one_block<rounds>(in, out, rk);
}

// The chain stays in planes from block to block: each plain block is added to it there.
template <unsigned rounds>
void encrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    const lone_round_keys<rounds> rk(ctx);
    ct64::lone chain, plain;
    ct64::load_lone(chain, iv);
    for (std::size_t i = 0; i < blocks; ++i, in += 16, out += 16) {
        ct64::load_lone(plain, in);
        ct64::add_round_key(chain, plain);
        ct64::encrypt_lone<rounds>(chain, rk.keys);
        ct64::store_lone(chain, out);
    }
    ct64::store_lone(chain, iv);
    secure_wipe(plain);
}

// Eight blocks per pass, in two sets of planes; a last pass of fewer fills the spare lanes with
// zeros.
template <unsigned rounds>
void decrypt_cbc_n(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                   const cipher_context& ctx) {
    const round_planes<rounds> rk(ctx, true);
    constexpr std::size_t sets = 2, lanes = 4 * sets;
    std::uint8_t chain[16], cipher[lanes][16], plain[lanes][16];
    for (std::size_t k = 0; k < 16; ++k) chain[k] = iv[k];
    while (blocks > 0) {
        const std::size_t n = blocks < lanes ? blocks : lanes;
        // All cipher blocks are read before any output is stored: in and out may be one buffer.
        for (std::size_t j = 0; j < lanes; ++j)
            for (std::size_t k = 0; k < 16; ++k) cipher[j][k] = j < n ? in[16 * j + k] : 0;
        planes q[sets];
        for (std::size_t s = 0; s < sets; ++s)
            ct64::load_blocks(
                q[s], {cipher[4 * s], cipher[4 * s + 1], cipher[4 * s + 2], cipher[4 * s + 3]});
        ct64::decrypt_sets<ct64::word64, rounds>(q, rk.k);
        for (std::size_t s = 0; s < sets; ++s)
            ct64::store_blocks(
                q[s], {plain[4 * s], plain[4 * s + 1], plain[4 * s + 2], plain[4 * s + 3]});
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint8_t* prev = j == 0 ? chain : cipher[j - 1];
            for (std::size_t k = 0; k < 16; ++k)
                out[16 * j + k] = static_cast<std::uint8_t>(plain[j][k] ^ prev[k]);
        }
        for (std::size_t k = 0; k < 16; ++k) chain[k] = cipher[n - 1][k];
        blocks -= n;
        in += 16 * n;
        out += 16 * n;
    }
    for (std::size_t k = 0; k < 16; ++k) iv[k] = chain[k];
    secure_wipe(plain);
}

// SubWord and InvMixColumns for the key schedules, by the same circuit and by shifts: no table.
struct ct64_primitives {
    static std::uint32_t sub_word(std::uint32_t t) {
        std::uint64_t q[8] = {};
        for (unsigned j = 0; j < 4; ++j)
            for (unsigned i = 0; i < 8; ++i) q[i] |= std::uint64_t{(t >> (8 * j + i)) & 1} << j;
        ct64::sub_bytes(q);
        std::uint32_t s = 0;
        for (unsigned j = 0; j < 4; ++j)
            for (unsigned i = 0; i < 8; ++i)
                s |= static_cast<std::uint32_t>((q[i] >> j) & 1) << (8 * j + i);
        secure_wipe(q);
        return s;
    }
    static std::uint32_t sub_rot_word(std::uint32_t t) { return sub_word(schedule::rot_word(t)); }

    // Every byte times x, the top bits folding back as 0x1b.
    static std::uint32_t xtime4(std::uint32_t x) {
        const std::uint32_t top = (x >> 7) & 0x01010101;
        return ((x & 0x7f7f7f7f) << 1) ^ top ^ top << 1 ^ top << 3 ^ top << 4;
    }
    static std::uint32_t rotr32(std::uint32_t x, unsigned n) { return x >> n | x << (32 - n); }
    // As inv_mix_columns in bitslice.hpp, on one column word (row r in byte r).
    static std::uint32_t inv_mix(std::uint32_t a) {
        a ^= xtime4(xtime4(a ^ rotr32(a, 16)));
        const std::uint32_t next = rotr32(a, 8), sum = a ^ next;
        return xtime4(sum) ^ next ^ rotr32(sum, 16);
    }
};

void expand_encrypt_key_ct64(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_encrypt<ct64_primitives>(key, key_bytes, ctx);
}

void expand_decrypt_key_ct64(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_decrypt<ct64_primitives>(key, key_bytes, ctx);
}

void encrypt_block_ct64(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                        unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_block_n<n.value>(in, out, ctx); });
}

void decrypt_block_ct64(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                        unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_block_n<n.value>(in, out, ctx); });
}

void encrypt_cbc_ct64(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { encrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

void decrypt_cbc_ct64(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    with_rounds(rounds, [&](auto n) { decrypt_cbc_n<n.value>(in, out, blocks, iv, ctx); });
}

bool always() { return true; }

}  // namespace

extern const backend ct64_backend = {
    .name = "ct64",
    .constant_time = true,
    .supported = always,
    .encrypt_block = encrypt_block_ct64,
    .decrypt_block = decrypt_block_ct64,
    .encrypt_cbc = encrypt_cbc_ct64,
    .decrypt_cbc = decrypt_cbc_ct64,
    .expand_encrypt_key = expand_encrypt_key_ct64,
    .expand_decrypt_key = expand_decrypt_key_ct64,
};

}  // namespace quarlock
