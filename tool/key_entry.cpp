#include "tool/key_entry.hpp"

#include <cctype>
#include <cstdio>

#include "tool/results.hpp"
#include "tool/wipe.hpp"

namespace quarlock {
namespace {

int hex_value(char c) {
    // Upper-casing in the default "C" locale changes only a to z.
    const int u = std::toupper(static_cast<unsigned char>(c));
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

bool is_trailing_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int parse_key_hex(const char* text, std::size_t length, key_bytes& key) {
    std::size_t digits = 0;
    int high = 0;
    for (; digits < 64 && digits < length; ++digits) {
        const int value = hex_value(text[digits]);
        if (value < 0) return result_key_not_hex;
        if (digits % 2 == 0)
            high = value;
        else
            key.bytes[digits / 2] = static_cast<std::uint8_t>(high << 4 | value);
    }
    if (digits < length) return result_key_too_long;
    if (digits < 32 || digits % 16 != 0) return result_key_length;
    key.length = static_cast<unsigned>(digits / 2);
    return 0;
}

int read_key_file(const char* path, key_text& text) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return result_key_file_unopened;
    // Unbuffered, so that no copy of the key text is left in a stream buffer.
    std::setvbuf(file, nullptr, _IONBF, 0);
    unsigned char buffer[256];
    std::size_t position = 0;
    text.length = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        for (std::size_t i = 0; i < got; ++i, ++position) {
            if (position < key_text_limit) text.chars[position] = static_cast<char>(buffer[i]);
            if (!is_trailing_space(buffer[i])) text.length = position + 1;
        }
        // Text past the 64th character settles the result whatever follows, so an endless
        // key file such as /dev/zero ends the read too.
        if (got < sizeof buffer || text.length >= key_text_limit) break;
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    secure_wipe(buffer);
    return failed ? result_key_file_unopened : 0;
}

}  // namespace quarlock
