// The key operand's and the key line's parsing, on every platform; tool/posix and tool/windows
// give the key-line reader its bytes.
#include "tool/key_entry.hpp"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "quarlock/internal/wipe.hpp"
#include "tool/interrupt.hpp"

namespace quarlock {
namespace {

int hex_value(char c) {
    // Upper-casing in the default "C" locale changes only a to z.
    const int u = std::toupper(static_cast<unsigned char>(c));
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The bytes of a key file as the reader takes them: from the source a piece at a time, with up to
// three bytes looked at for a byte-order mark and given back when they were none.
class key_bytes_in {
public:
    explicit key_bytes_in(const key_line_source& source) : source_(source) {}
    ~key_bytes_in() { secure_wipe(buffer_); }
    key_bytes_in(const key_bytes_in&) = delete;
    key_bytes_in& operator=(const key_bytes_in&) = delete;

    // 1 with the next byte in c, 0 at the end, -1 when a read failed.
    int next(unsigned char& c) {
        if (at_ == have_) {
            if (ended_) return 0;
            const std::size_t want = source_.piece < sizeof buffer_ ? source_.piece : sizeof buffer_;
            std::ptrdiff_t n;
            do {
                n = source_.read(source_.context, buffer_, want == 0 ? 1 : want);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                ended_ = true;
                return n < 0 ? -1 : 0;
            }
            have_ = static_cast<std::size_t>(n);
            at_ = 0;
        }
        c = static_cast<unsigned char>(buffer_[at_]);
        buffer_[at_++] = 0;
        return 1;
    }

private:
    const key_line_source& source_;
    char buffer_[512];
    std::size_t at_ = 0, have_ = 0;
    bool ended_ = false;
};

enum class key_text_encoding { bytes, utf16_little, utf16_big };

}  // namespace

outcome parse_key_hex(const char* text, std::size_t length, key_bytes& key) {
    std::size_t digits = 0;
    int high = 0;
    for (; digits < 64 && digits < length; ++digits) {
        const int value = hex_value(text[digits]);
        if (value < 0) return outcome::key_not_hex;
        if (digits % 2 == 0)
            high = value;
        else
            key.bytes[digits / 2] = static_cast<std::uint8_t>(high << 4 | value);
    }
    if (digits < length) return outcome::key_too_long;
    if (digits < 32 || digits % 16 != 0) return outcome::key_length;
    key.length = static_cast<unsigned>(digits / 2);
    return outcome::ok;
}

outcome read_key_line(const key_line_source& source, key_bytes& key) {
    key_bytes_in in(source);
    // The first bytes: a byte-order mark, or the start of the text, given back below.
    unsigned char first[3] = {};
    std::size_t looked = 0;
    int got = 1;
    key_text_encoding encoding = key_text_encoding::bytes;
    auto look = [&]() {
        if (got == 1) got = in.next(first[looked]);
        if (got == 1) ++looked;
        return got == 1;
    };
    if (look() && (first[0] == 0xEF || first[0] == 0xFF || first[0] == 0xFE) && look()) {
        if (first[0] == 0xFF && first[1] == 0xFE) {
            encoding = key_text_encoding::utf16_little;
            looked = 0;
        } else if (first[0] == 0xFE && first[1] == 0xFF) {
            encoding = key_text_encoding::utf16_big;
            looked = 0;
        } else if (first[0] == 0xEF && first[1] == 0xBB && look() && first[2] == 0xBF) {
            looked = 0;
        }
    }
    std::size_t replay = 0;
    // One byte: from those looked at first, then from the source.
    auto byte = [&](unsigned char& c) {
        if (replay < looked) {
            c = first[replay++];
            return 1;
        }
        return got < 0 ? -1 : in.next(c);
    };
    std::size_t count = 0, text_length = 0;
    bool failed = false;
    for (;;) {
        unsigned char a = 0, b = 0;
        int r = byte(a);
        if (r == 1 && encoding != key_text_encoding::bytes) {
            // A lone last byte of a UTF-16 file is no character of the key.
            if (byte(b) != 1) b = 0xFF;
        }
        if (r < 0) failed = true;
        if (r != 1) break;
        const unsigned unit = encoding == key_text_encoding::bytes ? a
                              : encoding == key_text_encoding::utf16_little
                                  ? static_cast<unsigned>(a | b << 8)
                                  : static_cast<unsigned>(b | a << 8);
        if (unit == '\n') break;
        const char c = unit < 0x80 ? static_cast<char>(unit) : '\x80';
        if (count < key_line_limit) key.line[count] = c;
        ++count;
        if (!is_trailing_blank(c)) text_length = count;
        if (source.whole_line) continue;
        // Past the bound the key is too long, whatever follows; past the read limit the line
        // ends.
        if (text_length > key_line_limit) break;
        if (count >= key_line_read_limit) break;
    }
    secure_wipe(first);
    outcome result;
    if (failed)
        result = outcome::key_file_unopened;
    else if (text_length > key_line_limit)
        result = outcome::key_too_long;
    else
        result = parse_key_hex(key.line, text_length, key);
    secure_wipe(key.line);
    return result;
}

outcome read_key_from_terminal(const key_line_source& source, const key_prompt& prompt,
                               key_bytes& key) {
    // The second entry, in memory the interrupt path wipes.
    static key_bytes again;
    static const bool registered = wipe_on_interrupt(&again, sizeof again);
    static_cast<void>(registered);
    for (int tries = 0; tries < key_entry_tries; ++tries) {
        prompt.say(prompt.context, "Key: ");
        const outcome first = read_key_line(source, key);
        // Echo is off: the line feed typed is not shown either.
        prompt.say(prompt.context, "\n");
        if (first != outcome::ok || !prompt.confirm) return first;
        prompt.say(prompt.context, "Key again: ");
        const outcome second = read_key_line(source, again);
        prompt.say(prompt.context, "\n");
        bool same = second == outcome::ok && again.length == key.length;
        for (unsigned i = 0; same && i < key.length; ++i) same = again.bytes[i] == key.bytes[i];
        secure_wipe(again);
        if (same) return outcome::ok;
        secure_wipe(key);
        prompt.say(prompt.context, "The two keys differ.\n");
    }
    return outcome::key_file_unopened;
}

}  // namespace quarlock
