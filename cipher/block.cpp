// The public block and CBC functions: refuse an unmarked context before writing anything, then
// run the active backend.
#include "cipher/backend.hpp"
#include "cipher/portable.hpp"

#if defined(QUARLOCK_HARDWARE_BACKEND)
#include "cipher/hardware.hpp"
#endif

namespace quarlock {

int encrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
#if defined(QUARLOCK_HARDWARE_BACKEND)
    if (active_backend() != cipher_backend::portable) {
        encrypt_block_aesni(in, out, ctx, rounds);
        return 0;
    }
#endif
    encrypt_block_portable(in, out, ctx, rounds);
    return 0;
}

int decrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
#if defined(QUARLOCK_HARDWARE_BACKEND)
    if (active_backend() != cipher_backend::portable) {
        decrypt_block_aesni(in, out, ctx, rounds);
        return 0;
    }
#endif
    decrypt_block_portable(in, out, ctx, rounds);
    return 0;
}

// A chain is serial, so wider registers cannot help CBC encryption.
int encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
#if defined(QUARLOCK_HARDWARE_BACKEND)
    if (active_backend() != cipher_backend::portable) {
        encrypt_cbc_aesni(in, out, blocks, iv, ctx, rounds);
        return 0;
    }
#endif
    encrypt_cbc_portable(in, out, blocks, iv, ctx, rounds);
    return 0;
}

int decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
    switch (active_backend()) {
#if defined(QUARLOCK_HARDWARE_BACKEND)
        case cipher_backend::vaes512: decrypt_cbc_vaes512(in, out, blocks, iv, ctx, rounds); break;
        case cipher_backend::vaes256: decrypt_cbc_vaes256(in, out, blocks, iv, ctx, rounds); break;
        case cipher_backend::aesni: decrypt_cbc_aesni(in, out, blocks, iv, ctx, rounds); break;
#endif
        default: decrypt_cbc_portable(in, out, blocks, iv, ctx, rounds); break;
    }
    return 0;
}

}  // namespace quarlock
