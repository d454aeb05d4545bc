// Turning the key operand, or the key file it names, into key bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/results.hpp"

namespace quarlock {

// The longest key text a key file's first line may hold: the digits of the longest key and a few
// characters more, counted after the trailing blanks are dropped.
inline constexpr std::size_t key_line_limit = 64 + 16;

struct key_bytes {
    std::uint8_t bytes[32];
    unsigned length;  // 16, 24 or 32 once a key is accepted
    // Where a key file's line is kept while it is checked, so that the one region holding the key
    // (which the signal handler wipes) holds the line too.
    char line[key_line_limit];
};

// Hexadecimal digits of either case, two a byte, high digit first; 32, 48 or 64 of them. Looks
// at no more than the first 65 characters: 64 digits and one to tell that the key is too long.
// Returns ok, key_not_hex, key_too_long or key_length, checked in that order as digits are taken.
outcome parse_key_hex(const char* text, std::size_t length, key_bytes& key);

// How much of a key file's or pipe's first line is read at most: a line of blanks after the key
// text ends there, and the text before decides, so that a line of endless blanks costs bounded
// time. A terminal's line is taken whole whatever its length.
inline constexpr std::size_t key_line_read_limit = std::size_t{64} * 1024;

// Where a key file's bytes come from, for the one key-line reader: read takes up to max bytes,
// returns their count, 0 at the end or -1 on failure. piece is the most one read may take: 1 for
// a pipe, which must not be read past the line feed; a regular file is read in blocks (only its
// first line counts), a terminal's read never returns more than one line.
struct key_line_source {
    std::ptrdiff_t (*read)(void* context, char* dst, std::size_t max);
    void* context;
    std::size_t piece;
    bool whole_line;  // a terminal: its line is consumed to the end, none of it left for the shell
};

// The first line of a key file as its key, on every platform: without the line feed and trailing
// spaces, tabs and CRs. A UTF-8 byte-order mark at the start is skipped, and a file that starts
// with a UTF-16 one (little- or big-endian, as Notepad and PowerShell write them) is read as its
// text; a character outside ASCII is no hexadecimal digit. Returns key_file_unopened when a read
// fails, key_too_long when the key text is longer than key_line_limit characters, else what
// parse_key_hex returns. Every byte read is wiped.
outcome read_key_line(const key_line_source& source, key_bytes& key);

// A key typed on a terminal: prompt writes on the terminal itself (never on standard output or
// error). Encrypting, the key is asked twice and the entries must match, since nothing can check
// a key and a typo would make the file unrecoverable; on a mismatch the terminal says so and asks
// again, key_entry_tries times in all, then the result is key_file_unopened. The
// second entry is kept, while it is compared, in memory the interrupt path wipes; both are wiped,
// but for the key that is returned.
struct key_prompt {
    void (*say)(void* context, const char* text);
    void* context;
    bool confirm;
};
inline constexpr int key_entry_tries = 3;
outcome read_key_from_terminal(const key_line_source& source, const key_prompt& prompt,
                               key_bytes& key);

}  // namespace quarlock
