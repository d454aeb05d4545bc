// Key files and the console on Windows. A key file is read a byte at a time, so that nothing
// past its first line is taken from a pipe or the console; the console's whole line is taken,
// however long, with its echo off, and the echo comes back on every path.
#include <cwchar>

#include "quarlock/internal/wipe.hpp"
#include "tool/windows/platform.hpp"

namespace quarlock::windows {
namespace {

// The console whose echo is off and its mode before, for restore_console (which the console
// handler may call from its own thread).
HANDLE volatile quiet_console = INVALID_HANDLE_VALUE;
DWORD saved_mode = 0;

bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool names_console(const wchar_t* path) {
    return _wcsicmp(path, L"CON") == 0 || _wcsicmp(path, L"CONIN$") == 0 ||
           std::wcscmp(path, L"/dev/tty") == 0;
}

// The first line, read a byte at a time so that nothing past its end is taken from a pipe; its
// first key_line_limit characters kept in line, every byte wiped from the read buffer once
// looked at. Returns the length without trailing blanks, or -1 when the read fails. The
// console's line is read to its end whatever its length, so none of it is left for the next
// program that reads the console; elsewhere reading stops once the key is known to be too long.
long read_first_line(HANDLE h, bool whole_line, char (&line)[key_line_limit]) {
    std::size_t at = 0, text_length = 0;
    for (;;) {
        char c;
        DWORD got = 0;
        if (!ReadFile(h, &c, 1, &got, nullptr)) {
            // A pipe whose writer has gone is at its end.
            if (GetLastError() == ERROR_BROKEN_PIPE) break;
            return -1;
        }
        if (got == 0 || c == '\n') break;
        if (at < key_line_limit) line[at] = c;
        ++at;
        if (!is_trailing_blank(c)) text_length = at;
        secure_wipe(&c, 1);
        if (!whole_line && text_length > key_line_limit) break;
    }
    return static_cast<long>(text_length);
}

}  // namespace

void restore_console() {
    const HANDLE h = quiet_console;
    if (h != INVALID_HANDLE_VALUE) SetConsoleMode(h, saved_mode);
}

outcome read_key_file(const wchar_t* path, key_bytes& key, file_identity& identity) {
    // An empty name is no file.
    if (path[0] == L'\0') return outcome::key_file_unopened;
    HANDLE h = INVALID_HANDLE_VALUE;
    bool owned = true;
    const bool console = names_console(path);
    if (console) {
        h = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    } else if (std::wcscmp(path, L"/dev/stdin") == 0) {
        h = GetStdHandle(STD_INPUT_HANDLE);
        owned = false;
        if (h == nullptr) h = INVALID_HANDLE_VALUE;
    } else {
        // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS: it has no line to give.
        h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return outcome::key_file_unopened;
    identity = identity_of(h);

    DWORD mode = 0;
    const bool is_console = GetConsoleMode(h, &mode) != 0;
    if (is_console) {
        saved_mode = mode;
        quiet_console = h;
        SetConsoleMode(h, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                              ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    const long length = read_first_line(h, is_console, key.line);
    if (is_console) {
        restore_console();
        quiet_console = INVALID_HANDLE_VALUE;
    }
    if (owned) CloseHandle(h);

    outcome result;
    if (length < 0) {
        result = outcome::key_file_unopened;
    } else if (static_cast<std::size_t>(length) > key_line_limit) {
        result = outcome::key_too_long;
    } else {
        result = parse_key_hex(key.line, static_cast<std::size_t>(length), key);
    }
    secure_wipe(key.line);
    return result;
}

}  // namespace quarlock::windows
