/* quarlock's C interface: the quarlock file format (AES-CBC with ciphertext stealing behind a
 * 16-byte IV, exactly 16 bytes longer than the plain bytes, no header, no padding) in memory and
 * incrementally. Valid C99 and C++. Keys are 16, 24 or 32 bytes.
 *
 * Every function that can fail returns QUARLOCK_OK (0) or one of the negative results below,
 * the same values as the C++ format results of <quarlock/cipher.hpp>; quarlock_strerror turns
 * one into words. Nothing prints, allocates or starts a thread. There is no check value: a
 * wrong key or damaged data decrypts without an error to wrong bytes of the right length.
 *
 * What the library leaves behind: every function below that takes a key or an object, whatever
 * its result, clears before it returns the stack below its caller's frame that it and its callees
 * used and the vector registers, so no round key or key byte of its making stays there. The key,
 * the data and the objects themselves are the caller's to wipe (final and abort wipe an object). */
#ifndef QUARLOCK_QUARLOCK_H
#define QUARLOCK_QUARLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "quarlock/export.h"

#define QUARLOCK_VERSION_MAJOR 1
#define QUARLOCK_VERSION_MINOR 0
#define QUARLOCK_VERSION_PATCH 0

/* The IV's size, and so how much longer an encrypted file is than its plain bytes. */
#define QUARLOCK_IV_BYTES 16

#define QUARLOCK_OK 0
#define QUARLOCK_ERROR_ARGUMENT (-1) /* a key size other than 16, 24, 32; an object not open */
#define QUARLOCK_ERROR_READ (-7)     /* an input reported an error (the C++ streaming calls) */
#define QUARLOCK_ERROR_WRITE \
    (-8) /* an output took fewer bytes than given (the C++ streaming calls) */
#define QUARLOCK_ERROR_TOO_SHORT (-9) /* decrypting fewer than QUARLOCK_IV_BYTES bytes */
#define QUARLOCK_ERROR_RANDOM (-10)   /* the system's random source gave no bytes for the IV */

/* What an update may hold back and then write later (the format decides a block's bytes only
 * once it knows whether a partial tail follows): an update writes at most
 * length + QUARLOCK_HELD_BYTES bytes, a final at most QUARLOCK_HELD_BYTES. */
#define QUARLOCK_HELD_BYTES 528

#ifdef __cplusplus
extern "C" {
#endif

/* Encrypts length bytes at plain into out, which receives length + QUARLOCK_IV_BYTES bytes. The
 * IV comes from the operating system's random source. Reads key_bytes bytes of key and the
 * plain bytes; writes out only; wipes the key schedule and the IV from its own memory before
 * it returns. out must not overlap plain. Results: QUARLOCK_OK; QUARLOCK_ERROR_ARGUMENT for a
 * key size other than 16, 24, 32 (nothing written); QUARLOCK_ERROR_READ when the system gave
 * no random bytes (QUARLOCK_ERROR_RANDOM, nothing written). */
QUARLOCK_API int quarlock_encrypt_buffer(const uint8_t* key, size_t key_bytes, const uint8_t* plain,
                                         size_t length, uint8_t* out);

/* Decrypts length bytes of the file format at file into out, which receives
 * length - QUARLOCK_IV_BYTES bytes. Reads the key and the file; writes out only; wipes the key
 * schedule and its copies of the data. out must not overlap file. Results: QUARLOCK_OK;
 * QUARLOCK_ERROR_ARGUMENT for a key size other than 16, 24, 32; QUARLOCK_ERROR_TOO_SHORT for
 * fewer than 16 bytes; nothing written on a failure. */
QUARLOCK_API int quarlock_decrypt_buffer(const uint8_t* key, size_t key_bytes, const uint8_t* file,
                                         size_t length, uint8_t* out);

/* Incremental encryption and decryption: init, any number of updates, final. The two are
 * different types, so that one cannot be passed where the other is meant. An object holds the
 * key schedule and the bytes held back; it may live anywhere (on the stack too) but is tied to
 * the address it was opened at: a copy, or the object after a memcpy or realloc moved it, is
 * refused (QUARLOCK_ERROR_ARGUMENT) and wiped, and the original is untouched. One object serves
 * one thread at a time. final, and any failure, wipe it and close it; an update or final on a
 * closed object returns QUARLOCK_ERROR_ARGUMENT. A refused update or final sets *written to 0
 * (where written is not null). quarlock_*_abort wipes and closes one without a result. */
typedef struct quarlock_encryptor { /* NOLINT(modernize-use-using): C */
    uint64_t opaque_[160];
} quarlock_encryptor;

typedef struct quarlock_decryptor { /* NOLINT(modernize-use-using): C */
    uint64_t opaque_[160];
} quarlock_decryptor;

/* Opens e under key (key_bytes 16, 24, 32) with an IV from the operating system. Reads the key;
 * writes e only. Results: QUARLOCK_OK; QUARLOCK_ERROR_ARGUMENT for another key size;
 * QUARLOCK_ERROR_RANDOM when the system gave no random bytes. e is closed on a failure. */
QUARLOCK_API int quarlock_encryptor_init(quarlock_encryptor* e, const uint8_t* key,
                                         size_t key_bytes);

/* Takes length plain bytes; writes to out what of the encrypted file is now settled, at most
 * length + QUARLOCK_HELD_BYTES bytes, and its count to *written. Reads plain; writes out,
 * *written and e. out must not overlap plain. */
QUARLOCK_API int quarlock_encryptor_update(quarlock_encryptor* e, const uint8_t* plain,
                                           size_t length, uint8_t* out, size_t* written);

/* Writes the rest of the encrypted file (at most QUARLOCK_HELD_BYTES bytes) to out and its count
 * to *written, then wipes and closes e. Over all calls the output is the input's length +
 * QUARLOCK_IV_BYTES bytes. */
QUARLOCK_API int quarlock_encryptor_final(quarlock_encryptor* e, uint8_t* out, size_t* written);

/* Wipes and closes e; nothing is written. Safe on a closed object. */
QUARLOCK_API void quarlock_encryptor_abort(quarlock_encryptor* e);

/* As for the encryptor; the input is the encrypted file, the output its plain bytes, over all
 * calls the input's length - QUARLOCK_IV_BYTES. final returns QUARLOCK_ERROR_TOO_SHORT (nothing
 * written) when the whole input was under QUARLOCK_IV_BYTES bytes. */
QUARLOCK_API int quarlock_decryptor_init(quarlock_decryptor* d, const uint8_t* key,
                                         size_t key_bytes);
QUARLOCK_API int quarlock_decryptor_update(quarlock_decryptor* d, const uint8_t* file,
                                           size_t length, uint8_t* out, size_t* written);
QUARLOCK_API int quarlock_decryptor_final(quarlock_decryptor* d, uint8_t* out, size_t* written);
QUARLOCK_API void quarlock_decryptor_abort(quarlock_decryptor* d);

/* A result in words: a static string, never null ("unknown result" for a value not listed). */
QUARLOCK_API const char* quarlock_strerror(int result);

/* The library's version, "MAJOR.MINOR.PATCH", of the library linked (not of this header). */
QUARLOCK_API const char* quarlock_version(void);

/* The cipher implementation in use ("aesni", "vaes512", "table", ...), a static string, and
 * whether it runs in constant time (1) or its timing may depend on keys and data (0). */
QUARLOCK_API const char* quarlock_implementation_name(void);
QUARLOCK_API int quarlock_implementation_is_constant_time(void);

#ifdef __cplusplus
}
#endif

#endif
