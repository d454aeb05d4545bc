// quarlock block cipher: AES (FIPS-197) with 128-, 192- and 256-bit keys.
//
// Blocks and keys are byte strings in FIPS-197 order. A cipher_context holds either an
// encryption or a decryption schedule. The block and key functions return 0 on success and -1
// on failure; the file format functions return 0 or one of the format results below. Nothing
// prints. The library is standard C++ and starts no thread; descriptors and the pipeline are in
// <quarlock/io.hpp>, a C interface in <quarlock/quarlock.h>.
//
// On every processor the cipher runs in constant time by default (no branch and no memory
// address depends on the key or the data): with the AES instructions where the processor has
// them, else with vector permutes or a portable bitsliced cipher. The table backend, whose
// lookups do depend on them (cache-timing leaks), runs only when a test or benchmark selects it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "quarlock/export.h"

// Everything declared here is the library's interface, exported from a shared libquarlock.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC visibility push(default)
#endif

namespace quarlock {

// The round-key words hold the same values on every machine; their bytes in memory follow the
// machine's byte order.
struct cipher_context {
    // 4 x (rounds + 1) words are used; words past that are never written or read.
    uint32_t round_keys[60];
    // The schedules set all four bytes to 0, then byte 0 to 16 x rounds: 160, 192 or 224. That
    // byte is the only mark that a schedule is present. Nothing says whether a context holds an
    // encryption or a decryption schedule: the caller keeps track (one of the other direction
    // gives wrong bytes and no error; the C interface's encryptor and decryptor are two types).
    uint8_t round_info[4];
};

// Initialisation entry point, kept for callers that call one: every table is constant data,
// built at compile time, so it does nothing.
void cipher_init();

// key_length is in bytes (16, 24, 32) or bits (128, 192, 256); any other value returns -1
// and leaves ctx untouched. The sized variants read exactly 16, 24 or 32 key bytes.
int expand_encrypt_key(const uint8_t* key, unsigned key_length, cipher_context& ctx);
int expand_encrypt_key_128(const uint8_t* key, cipher_context& ctx);
int expand_encrypt_key_192(const uint8_t* key, cipher_context& ctx);
int expand_encrypt_key_256(const uint8_t* key, cipher_context& ctx);

// Decryption schedules for the equivalent inverse cipher (FIPS-197 5.3.5): round keys in
// reverse order, the middle ones passed through InvMixColumns.
int expand_decrypt_key(const uint8_t* key, unsigned key_length, cipher_context& ctx);
int expand_decrypt_key_128(const uint8_t* key, cipher_context& ctx);
int expand_decrypt_key_192(const uint8_t* key, cipher_context& ctx);
int expand_decrypt_key_256(const uint8_t* key, cipher_context& ctx);

// One 16-byte block. in and out may be the same buffer. Returns -1, with out untouched,
// when ctx carries no complete schedule (round_info byte 0 not 160, 192 or 224).
int encrypt_block(const uint8_t* in, uint8_t* out, const cipher_context& ctx);
int decrypt_block(const uint8_t* in, uint8_t* out, const cipher_context& ctx);

// CBC (SP 800-38A) over `blocks` whole blocks. iv is the chaining block: the IV (or the cipher
// block before in[0]) on entry, the last cipher block on return, so a long message can be fed in
// pieces. in and out may be the same buffer but must not otherwise overlap. Returns -1, with
// out and iv untouched, when ctx carries no complete schedule.
int encrypt_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* iv,
                const cipher_context& ctx);
int decrypt_cbc(const uint8_t* in, uint8_t* out, size_t blocks, uint8_t* iv,
                const cipher_context& ctx);

// Clears a context (schedule and mark) so that no round key outlives its use; the vector
// registers the cipher may have left round keys or data in; and the stack below the caller's
// frame as deep as any function of this library reaches (key-schedule locals, the cipher's
// spilled state). Called from the function that made the library calls (or one of its callers),
// it leaves no round key and no key byte of the library's making in the process: the caller's
// own copies of the key, plain text and contexts are the caller's to wipe.
void wipe_context(cipher_context& ctx);

// The quarlock file format: the IV, then the plain bytes under AES-CBC with ciphertext stealing
// (the CS2 variant of the SP 800-38A addendum), always 16 bytes longer than the plain bytes:
//
//   n < 16:   IV[0..n-1] || E(IV[n..15] || (P XOR IV[0..n-1]))
//   n >= 16:  IV || C1 || ... || C(m-1) || E(Y) || Cm[0..r-1] with a partial tail of r bytes,
//             Y = (tail XOR Cm[0..r-1]) || Cm[r..15]; plain CBC when r = 0
//
// There is no header, padding or check value: a damaged file or a wrong key decrypts to wrong
// bytes of the right length without an error. Results of the format functions:
constexpr int format_ok = 0;
constexpr int format_no_schedule = -1;  // ctx carries no complete schedule; nothing written
constexpr int format_read_failed = -7;      // the input reported an error
constexpr int format_write_failed = -8;     // the output took fewer bytes than given
constexpr int format_input_too_short = -9;  // decrypting under 16 bytes; nothing written
constexpr int format_no_random = -10;       // generate_iv: the system gave no random bytes
constexpr int format_no_memory = -11;       // no working memory to be had; nothing read or written

// Fills iv (16 bytes) from the operating system's random source, the one the C interface and the
// program draw on: format_ok, or format_no_random (iv unspecified; do not encrypt with it). Every
// file needs an IV of its own that nobody can predict: never a constant, a counter or a reused one.
int generate_iv(uint8_t* iv);

// In memory. encrypt_buffer writes length + 16 bytes to out, decrypt_buffer length - 16; out
// must not overlap the input. iv is 16 bytes from generate_iv.
int encrypt_buffer(const uint8_t* plain, size_t length, const uint8_t* iv, uint8_t* out,
                   const cipher_context& ctx);
int decrypt_buffer(const uint8_t* file, size_t length, uint8_t* out, const cipher_context& ctx);

// Over caller-supplied byte sources and sinks, on the calling thread, in a few hundred KiB of
// working memory whatever the length.
struct byte_source {
    // Up to max bytes into dst: the count, 0 at the end of the input, or -1 on an error.
    ptrdiff_t (*read)(void* context, uint8_t* dst, size_t max);
    void* context;
    // The input's length when known, else unknown_length (0 counts as unknown: files under /proc
    // report it). It sizes the working memory; a wrong guess costs memory, never bytes.
    uint64_t length_hint;
    // Optional (may be null): called from another thread once a pipelined run has failed, so
    // that a read waiting on a pipe or a terminal gives up (returns -1).
    void (*stop)(void* context);
};

struct byte_sink {
    // All count bytes, or false on a failure.
    bool (*write)(void* context, const uint8_t* src, size_t count);
    void* context;
    // Optional, as for byte_source: a write waiting on a full pipe gives up (returns false).
    void (*stop)(void* context);
};

constexpr uint64_t unknown_length = ~uint64_t{0};

// Read to the source's end; a failure leaves in the sink what was written before it.
int encrypt_channel(const byte_source& input, const byte_sink& output, const uint8_t* iv,
                    const cipher_context& ctx);
int decrypt_channel(const byte_source& input, const byte_sink& output, const cipher_context& ctx);

// The implementation that runs the cipher on this machine, as the library chose it: its name
// ("aesni", "vaes256", "table", ...) and whether it runs in constant time (no branch and no
// memory address depends on key or data; the table implementation's lookups do).
const char* implementation_name();
bool implementation_is_constant_time();

}  // namespace quarlock

#if defined(__GNUC__) || defined(__clang__)
#pragma GCC visibility pop
#endif
