// The table backend: AES over 32-bit column words and the constant lookup tables. It indexes
// the tables with secret bytes, so its timing depends on them (cache-timing leaks): it is the
// reference every other backend is checked against, and runs only when selected by name, never
// by default.
#pragma once

#include <cstddef>

#include "tables.hpp"

namespace quarlock {

// The four column words of a block.
struct block_state {
    std::uint32_t c0, c1, c2, c3;
};

[[gnu::always_inline]] inline block_state load_block(const std::uint8_t* in) {
    return {load_word(in), load_word(in + 4), load_word(in + 8), load_word(in + 12)};
}

[[gnu::always_inline]] inline void store_block(std::uint8_t* out, block_state s) {
    store_word(out, s.c0);
    store_word(out + 4, s.c1);
    store_word(out + 8, s.c2);
    store_word(out + 12, s.c3);
}

// key_bytes is 16, 24 or 32.
void expand_encrypt_key_table(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx);
void expand_decrypt_key_table(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx);

// rounds is 10, 12 or 14, checked by the caller.
void encrypt_block_table(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds);
void decrypt_block_table(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx,
                         unsigned rounds);
void encrypt_cbc_table(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds);
void decrypt_cbc_table(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       std::uint8_t* iv, const cipher_context& ctx, unsigned rounds);

}  // namespace quarlock
