// The public block functions: refuse an unmarked context before writing anything.
#include "cipher/portable.hpp"

namespace quarlock {

int encrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
    encrypt_block_portable(in, out, ctx, rounds);
    return 0;
}

int decrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
    decrypt_block_portable(in, out, ctx, rounds);
    return 0;
}

int encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
    encrypt_cbc_portable(in, out, blocks, iv, ctx, rounds);
    return 0;
}

int decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
    decrypt_cbc_portable(in, out, blocks, iv, ctx, rounds);
    return 0;
}

}  // namespace quarlock
