// CBC decryption with VAES on 256-bit registers: two blocks a register, sixteen in flight
// (fourteen in 32-bit mode).
// Built with -mvaes -mavx2 -maes; see x86.hpp for why this file stays free of shared
// inline code.
#include <immintrin.h>

#include "rounds.hpp"
#include "x86/x86.hpp"

namespace quarlock {
namespace {

#if defined(__x86_64__)
constexpr std::size_t regs = 8;
#else
// 32-bit mode has eight vector registers: seven for the blocks, one for the round key.
constexpr std::size_t regs = 7;
#endif
constexpr std::size_t group_blocks = 2 * regs;

// Decrypts whole groups of group_blocks blocks, carries the chain in iv, returns the blocks done.
template <unsigned rounds>
std::size_t decrypt_groups(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           std::uint8_t* iv, const cipher_context& ctx) {
    __m256i k[rounds + 1];
    for (std::size_t r = 0; r <= rounds; ++r)
        k[r] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx.round_keys + 4 * r)));
    // The high lane of carry is the cipher block before the group.
    __m256i carry = _mm256_inserti128_si256(
        _mm256_setzero_si256(), _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)), 1);
    const std::size_t groups = blocks / group_blocks;
    for (std::size_t g = 0; g < groups; ++g, in += 16 * group_blocks, out += 16 * group_blocks) {
        // All cipher blocks are read before any output is stored: in and out may be one buffer.
        __m256i c[regs], x[regs];
        for (std::size_t j = 0; j < regs; ++j) {
            c[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
            x[j] = _mm256_xor_si256(c[j], k[0]);
        }
        for (unsigned r = 1; r < rounds; ++r)
            for (std::size_t j = 0; j < regs; ++j) x[j] = _mm256_aesdec_epi128(x[j], k[r]);
        for (std::size_t j = 0; j < regs; ++j) {
            // [high lane of the register before, low lane of this one]
            const __m256i prev = _mm256_permute2x128_si256(j == 0 ? carry : c[j - 1], c[j], 0x21);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j),
                                _mm256_aesdeclast_epi128(x[j], _mm256_xor_si256(k[rounds], prev)));
        }
        carry = c[regs - 1];
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), _mm256_extracti128_si256(carry, 1));
    return groups * group_blocks;
}

}  // namespace

void decrypt_cbc_vaes256(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                         std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    const std::size_t done = with_rounds(
        rounds, [&](auto n) { return decrypt_groups<n.value>(in, out, blocks, iv, ctx); });
    decrypt_cbc_aesni(in + 16 * done, out + 16 * done, blocks - done, iv, ctx, rounds);
}

extern const backend vaes256_backend = {
    .name = "vaes256",
    .constant_time = true,
    .supported = cpu_has_vaes256,
    .encrypt_block = encrypt_block_aesni,
    .decrypt_block = decrypt_block_aesni,
    .encrypt_cbc = encrypt_cbc_aesni,
    .decrypt_cbc = decrypt_cbc_vaes256,
    .expand_encrypt_key = expand_encrypt_key_aesni,
    .expand_decrypt_key = expand_decrypt_key_aesni,
};

}  // namespace quarlock
