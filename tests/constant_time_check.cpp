// Checks one backend for secret-dependent branches and memory addresses, as ctgrind does: the key
// and the plain text are marked undefined for valgrind's memcheck, which then reports every branch
// and every address computed from them. Run as: valgrind --error-exitcode=1 constant_time_check NAME
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "cipher/backend.hpp"

int main(int argc, char** argv) {
    using namespace quarlock;
    if (argc != 2) return 2;
    const backend* chosen = find_backend(argv[1]);
    if (!chosen || !select_backend(*chosen)) {
        std::printf("%s is not supported here\n", argv[1]);
        return 77;
    }
    std::uint8_t key[32], plain[16 * 16], out[16 * 16], iv[16];
    for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i * 29 + 3);
    for (std::size_t i = 0; i < sizeof plain; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (unsigned key_bytes : {16u, 24u, 32u}) {
        VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
        VALGRIND_MAKE_MEM_UNDEFINED(plain, sizeof plain);
        cipher_context enc, dec;
        expand_encrypt_key(key, key_bytes, enc);
        expand_decrypt_key(key, key_bytes, dec);
        encrypt_block(plain, out, enc);
        decrypt_block(out, out, dec);
        std::memset(iv, 0x5a, sizeof iv);
        // Sixteen blocks: the wide decryption paths run, and so do their tails.
        encrypt_cbc(plain, out, 16, iv, enc);
        decrypt_cbc(out, out, 16, iv, dec);
        decrypt_cbc(out, out, 3, iv, dec);
        VALGRIND_MAKE_MEM_DEFINED(out, sizeof out);
        VALGRIND_MAKE_MEM_DEFINED(iv, sizeof iv);
    }
    std::printf("%s ran\n", argv[1]);
    return 0;
}
