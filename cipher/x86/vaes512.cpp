// CBC decryption with VAES on 512-bit registers: four blocks a register, sixteen in flight.
// Built with -mvaes -mavx512f -maes; see x86.hpp for why this file stays free of shared
// inline code.
// GCC 12's AVX-512 intrinsics start some results from a deliberately undefined register
// (_mm512_undefined_epi32), which its uninitialized-use warnings report inside the header once
// inlined here; the warnings are off for the header's lines only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "rounds.hpp"
#include "x86/x86.hpp"

namespace quarlock {
namespace {

constexpr std::size_t regs = 4;
constexpr std::size_t group_blocks = 4 * regs;

// Decrypts whole groups of sixteen blocks, carries the chain in iv, returns the blocks done.
template <unsigned rounds>
std::size_t decrypt_groups(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           std::uint8_t* iv, const cipher_context& ctx) {
    __m512i k[rounds + 1];
    for (std::size_t r = 0; r <= rounds; ++r)
        k[r] = _mm512_broadcast_i32x4(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx.round_keys + 4 * r)));
    // The top lane of carry is the cipher block before the group.
    __m512i carry = _mm512_inserti32x4(_mm512_setzero_si512(),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv)), 3);
    const std::size_t groups = blocks / group_blocks;
    for (std::size_t g = 0; g < groups; ++g, in += 16 * group_blocks, out += 16 * group_blocks) {
        // All cipher blocks are read before any output is stored: in and out may be one buffer.
        __m512i c[regs], x[regs];
        for (std::size_t j = 0; j < regs; ++j) {
            c[j] = _mm512_loadu_si512(in + 64 * j);
            x[j] = _mm512_xor_si512(c[j], k[0]);
        }
        for (unsigned r = 1; r < rounds; ++r)
            for (std::size_t j = 0; j < regs; ++j) x[j] = _mm512_aesdec_epi128(x[j], k[r]);
        for (std::size_t j = 0; j < regs; ++j) {
            // [top lane of the register before, lanes 0 to 2 of this one]
            const __m512i prev = _mm512_alignr_epi64(c[j], j == 0 ? carry : c[j - 1], 6);
            _mm512_storeu_si512(out + 64 * j,
                                _mm512_aesdeclast_epi128(x[j], _mm512_xor_si512(k[rounds], prev)));
        }
        carry = c[regs - 1];
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), _mm512_extracti32x4_epi32(carry, 3));
    return groups * group_blocks;
}

}  // namespace

void decrypt_cbc_vaes512(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                         std::uint8_t* iv, const cipher_context& ctx, unsigned rounds) {
    const std::size_t done = with_rounds(
        rounds, [&](auto n) { return decrypt_groups<n.value>(in, out, blocks, iv, ctx); });
    decrypt_cbc_aesni(in + 16 * done, out + 16 * done, blocks - done, iv, ctx, rounds);
}

extern const backend vaes512_backend = {
    .name = "vaes512",
    .constant_time = true,
    .supported = cpu_has_vaes512,
    .encrypt_block = encrypt_block_aesni,
    .decrypt_block = decrypt_block_aesni,
    .encrypt_cbc = encrypt_cbc_aesni,
    .decrypt_cbc = decrypt_cbc_vaes512,
    .expand_encrypt_key = expand_encrypt_key_aesni,
    .expand_decrypt_key = expand_decrypt_key_aesni,
};

}  // namespace quarlock
