// Turning the key operand, or the key file it names, into key bytes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "tool/results.hpp"

namespace quarlock {

struct key_bytes {
    std::uint8_t bytes[32];
    unsigned length;  // 16, 24 or 32 once a key is accepted
};

// Hexadecimal digits of either case, two a byte, high digit first; 32, 48 or 64 of them. Looks
// at no more than the first 65 characters: 64 digits and one to tell that the key is too long.
// Returns ok, key_not_hex, key_too_long or key_length, checked in that order as digits are taken.
outcome parse_key_hex(const char* text, std::size_t length, key_bytes& key);

// The longest first line a key file may have: the digits of the longest key and a few blanks.
inline constexpr std::size_t key_line_limit = 64 + 16;

// A key file's key is its first line, without the line feed and without trailing spaces, tabs
// and CRs; nothing after the line feed is read. A terminal has its echo off while the line is
// typed. Returns key_file_unopened when the file cannot be opened or read, key_too_long for a
// line over key_line_limit (reading stops there), else what parse_key_hex returns. identity
// receives the file's device and inode.
outcome read_key_file(const char* path, key_bytes& key, struct stat& identity);

// Puts back a terminal whose echo read_key_file turned off; safe in a signal handler.
void restore_terminal();

}  // namespace quarlock
