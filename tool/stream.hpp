// Stream encryption and decryption of one file: the library's file format over descriptors, with
// a fresh IV from the IV generator.
#pragma once

#include "quarlock/cipher.hpp"

namespace quarlock {

// ctx holds an encryption schedule. Returns a format result (format_ok, format_read_failed,
// format_write_failed). The descriptors stay open.
int encrypt_stream(int input, int output, const cipher_context& ctx);

// ctx holds a decryption schedule. Returns a format result, format_input_too_short for an input
// under 16 bytes (nothing written).
int decrypt_stream(int input, int output, const cipher_context& ctx);

}  // namespace quarlock
