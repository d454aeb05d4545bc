// Turning the key operand, or the key file it names, into key bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlock {

struct key_bytes {
    std::uint8_t bytes[32];
    unsigned length;  // 16, 24 or 32 once a key is accepted
};

// The most characters of a key's text that are ever looked at: 64 digits and one more to tell
// that the key is too long.
inline constexpr std::size_t key_text_limit = 65;

struct key_text {
    char chars[key_text_limit];  // the first characters of the text
    std::size_t length;          // the whole text's length, which may exceed key_text_limit
};

// Hexadecimal digits of either case, two a byte, high digit first; 32, 48 or 64 of them.
// Reads at most key_text_limit characters of text. Returns 0, result_key_not_hex,
// result_key_too_long or result_key_length, checked in that order as the digits are taken.
int parse_key_hex(const char* text, std::size_t length, key_bytes& key);

// Reads a key file: its text with trailing spaces, tabs, CRs and LFs dropped. Returns 0, or
// result_key_file_unopened when the file cannot be opened or read.
int read_key_file(const char* path, key_text& text);

}  // namespace quarlock
