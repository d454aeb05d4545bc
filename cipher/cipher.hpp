// quarlock block cipher: AES (FIPS-197) with 128-, 192- and 256-bit keys.
//
// Blocks and keys are byte strings in FIPS-197 order. A cipher_context holds either an
// encryption or a decryption schedule; nothing in it says which, so the caller keeps track.
// Every operation that can fail returns 0 on success and -1 on failure, and prints nothing.
//
// The table backend indexes its lookup tables with key- and data-dependent bytes, so its
// timing depends on the data (cache-timing leaks). Where the processor has AES instructions
// the library uses them instead; they run in constant time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlock {

struct cipher_context {
    // 4 x (rounds + 1) words are used; words past that are never written or read.
    std::uint32_t round_keys[60];
    // Byte 0 is 16 x rounds (160, 192 or 224) once a schedule is complete; bytes 1-3 are 0.
    std::uint8_t round_info[4];
};

// Initialisation entry point; all tables are constant data, so there is nothing to do.
void cipher_init();

// key_length is in bytes (16, 24, 32) or bits (128, 192, 256); any other value returns -1
// and leaves ctx untouched. The sized variants read exactly 16, 24 or 32 key bytes.
int expand_encrypt_key(const std::uint8_t* key, unsigned key_length, cipher_context& ctx);
int expand_encrypt_key_128(const std::uint8_t* key, cipher_context& ctx);
int expand_encrypt_key_192(const std::uint8_t* key, cipher_context& ctx);
int expand_encrypt_key_256(const std::uint8_t* key, cipher_context& ctx);

// Decryption schedules for the equivalent inverse cipher (FIPS-197 5.3.5): round keys in
// reverse order, the middle ones passed through InvMixColumns.
int expand_decrypt_key(const std::uint8_t* key, unsigned key_length, cipher_context& ctx);
int expand_decrypt_key_128(const std::uint8_t* key, cipher_context& ctx);
int expand_decrypt_key_192(const std::uint8_t* key, cipher_context& ctx);
int expand_decrypt_key_256(const std::uint8_t* key, cipher_context& ctx);

// One 16-byte block. in and out may be the same buffer. Returns -1, with out untouched,
// when ctx carries no complete schedule (round_info byte 0 not 160, 192 or 224).
int encrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx);
int decrypt_block(const std::uint8_t* in, std::uint8_t* out, const cipher_context& ctx);

// CBC (SP 800-38A) over `blocks` whole blocks. iv is the chaining block: the IV (or the cipher
// block before in[0]) on entry, the last cipher block on return, so a long message can be fed in
// pieces. in and out may be the same buffer but must not otherwise overlap. Returns -1, with
// out and iv untouched, when ctx carries no complete schedule.
int encrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                const cipher_context& ctx);
int decrypt_cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, std::uint8_t* iv,
                const cipher_context& ctx);

}  // namespace quarlock
