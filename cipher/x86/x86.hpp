// The x86 backends, in 64- and 32-bit mode alike: AES-NI for single blocks and CBC chains, VAES
// for CBC decryption, where blocks are independent and many can be in flight. Each function takes
// the round count, checked by the caller, and reads the same schedules as the table backend:
// FIPS-197 byte order is what AESENC expects, and the equivalent-inverse schedule is what AESDEC
// expects.
//
// These live in files built with their own instruction-set flags, so those files include
// nothing that defines inline functions other code could share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend.hpp"
#include "quarlock/cipher.hpp"

namespace quarlock {

// Probes, answered once from CPUID and XGETBV.
bool cpu_has_aesni();
bool cpu_has_vaes256();
bool cpu_has_vaes512();
bool cpu_has_ssse3();

void expand_encrypt_key_aesni(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx);
void expand_decrypt_key_aesni(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx);
void encrypt_block_aesni(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds);
void decrypt_block_aesni(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds);
void encrypt_cbc_aesni(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds);
void decrypt_cbc_aesni(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds);
void decrypt_cbc_vaes256(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                         std::uint8_t* iv, const cipher_context& ctx, unsigned rounds);
void decrypt_cbc_vaes512(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                         std::uint8_t* iv, const cipher_context& ctx, unsigned rounds);

}  // namespace quarlock
