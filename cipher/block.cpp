// The public cipher functions: check the key length or refuse an unmarked context before
// writing anything, then run the active backend.
#include "backend.hpp"
#include "quarlock/internal/wipe.hpp"
#include "rounds.hpp"

namespace quarlock {
namespace {

// Key lengths in bytes or bits; 0 for any other value.
unsigned key_bytes_of(unsigned key_length) {
    switch (key_length) {
        case 16:
        case 128: return 16;
        case 24:
        case 192: return 24;
        case 32:
        case 256: return 32;
        default: return 0;
    }
}

int expand(schedule_function backend::*schedule, const std::uint8_t* key, unsigned key_length,
           cipher_context& ctx) {
    const unsigned key_bytes = key_bytes_of(key_length);
    if (key_bytes == 0) return -1;
    (active_backend().*schedule)(key, key_bytes, ctx);
    return 0;
}

int run_block(block_function backend::*cipher, const std::uint8_t* in, std::uint8_t* out,
              const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
    (active_backend().*cipher)(in, out, ctx, rounds);
    return 0;
}

int run_cbc(cbc_function backend::*cipher, const std::uint8_t* in, std::uint8_t* out,
            std::size_t blocks, std::uint8_t* iv, const cipher_context& ctx) {
    const unsigned rounds = rounds_of(ctx);
    if (rounds == 0) return -1;
    (active_backend().*cipher)(in, out, blocks, iv, ctx, rounds);
    return 0;
}

}  // namespace

// Nothing to do: every table is constant data, built at compile time. The entry point stays for
// callers that call one before the first schedule.
void cipher_init() {}

int expand_encrypt_key(const std::uint8_t* key, unsigned key_length, cipher_context& ctx) {
    return expand(&backend::expand_encrypt_key, key, key_length, ctx);
}
int expand_encrypt_key_128(const std::uint8_t* key, cipher_context& ctx) {
    return expand_encrypt_key(key, 16, ctx);
}
int expand_encrypt_key_192(const std::uint8_t* key, cipher_context& ctx) {
    return expand_encrypt_key(key, 24, ctx);
}
int expand_encrypt_key_256(const std::uint8_t* key, cipher_context& ctx) {
    return expand_encrypt_key(key, 32, ctx);
}

int expand_decrypt_key(const std::uint8_t* key, unsigned key_length, cipher_context& ctx) {
    return expand(&backend::expand_decrypt_key, key, key_length, ctx);
}
int expand_decrypt_key_128(const std::uint8_t* key, cipher_context& ctx) {
    return expand_decrypt_key(key, 16, ctx);
}
int expand_decrypt_key_192(const std::uint8_t* key, cipher_context& ctx) {
    return expand_decrypt_key(key, 24, ctx);
}
int expand_decrypt_key_256(const std::uint8_t* key, cipher_context& ctx) {
    return expand_decrypt_key(key, 32, ctx);
}

int encrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    return run_block(&backend::encrypt_block, in, out, ctx);
}

int decrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx) {
    return run_block(&backend::decrypt_block, in, out, ctx);
}

int encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                const cipher_context& ctx) {
    return run_cbc(&backend::encrypt_cbc, in, out, blocks, iv, ctx);
}

int decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                const cipher_context& ctx) {
    return run_cbc(&backend::decrypt_cbc, in, out, blocks, iv, ctx);
}

void wipe_context(cipher_context& ctx) {
    secure_wipe(&ctx, sizeof ctx);
    // The frames the library's functions left below the caller: key-schedule locals, the
    // backends' spilled state, copies of chaining blocks.
    wipe_stack_below<library_stack_depth>();
    clear_vector_registers();
}

const char* implementation_name() { return active_backend().name; }

bool implementation_is_constant_time() { return active_backend().constant_time; }

}  // namespace quarlock
