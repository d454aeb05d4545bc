// Stream encryption and decryption of the encrypted file format:
//
//   plain length n < 16:  IV[0..n-1] || E(IV[n..15] || (P XOR IV[0..n-1]))
//   n >= 16:              IV || CBC blocks, the last partial block by ciphertext stealing
//                         (the CS2 variant of the SP 800-38A addendum)
//
// The encrypted file is always n + 16 bytes; there is no header, padding or check value.
#pragma once

#include <cstdio>

#include "cipher/cipher.hpp"

namespace quarlock {

// Size of the pieces the stream loops move; the working memory is fixed at about this much.
inline constexpr std::size_t stream_chunk_bytes = 256 * 1024;

// ctx holds an encryption schedule. Returns 0, result_read_failed or result_write_failed. The
// streams stay open. A failure leaves in the output whatever was written before it.
int encrypt_stream(std::FILE* input, std::FILE* output, const cipher_context& ctx);

// ctx holds a decryption schedule. Returns 0, result_read_failed, result_write_failed, or
// result_input_too_short for an input under 16 bytes (nothing written). Nothing checks the
// content: a damaged file or a wrong key decrypts to wrong bytes with result 0.
int decrypt_stream(std::FILE* input, std::FILE* output, const cipher_context& ctx);

}  // namespace quarlock
