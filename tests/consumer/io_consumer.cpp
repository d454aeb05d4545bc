// Encrypts or decrypts a file between descriptors through the installed libquarlock-io, with an
// IV from generate_iv: io_consumer e|d KEY_HEX IN OUT. The packaged program reads what it writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quarlock/io.hpp>

int main(int argc, char** argv) {
    if (argc != 5 || std::strlen(argv[2]) > 64 || std::strlen(argv[2]) % 2 != 0) return 2;
    unsigned char key[32];
    const unsigned key_bytes = static_cast<unsigned>(std::strlen(argv[2]) / 2);
    for (unsigned i = 0; i < key_bytes; ++i) {
        const char pair[3] = {argv[2][2 * i], argv[2][2 * i + 1], '\0'};
        key[i] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
    }
    const int in = open(argv[3], O_RDONLY);
    const int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) return 3;
    quarlock::cipher_context ctx;
    int result;
    if (argv[1][0] == 'e') {
        unsigned char iv[16];
        if (quarlock::generate_iv(iv) != quarlock::format_ok) return 4;
        quarlock::expand_encrypt_key(key, key_bytes, ctx);
        result = quarlock::encrypt_fd(in, out, iv, ctx);
    } else {
        quarlock::expand_decrypt_key(key, key_bytes, ctx);
        result = quarlock::decrypt_fd(in, out, ctx);
    }
    quarlock::wipe_context(ctx);
    close(in);
    if (close(out) != 0 || result != quarlock::format_ok) {
        std::printf("failed: %d\n", result);
        return 1;
    }
    return 0;
}
