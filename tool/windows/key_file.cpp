// Key files and the console on Windows, read by the shared key-line reader: nothing past its first
// line is taken from a pipe or the console; the console's whole line is taken, however long, with
// its echo off, and the echo comes back on every path.
#include <cstring>
#include <cwchar>

#include "quarlock/internal/wipe.hpp"
#include "tool/platform.hpp"
#include "tool/windows/output_state.hpp"

namespace quarlock::platform {
namespace {

// The console whose echo is off and its mode before, for restore_terminal (which the console
// handler may call from its own thread).
HANDLE volatile quiet_console = INVALID_HANDLE_VALUE;
DWORD saved_mode = 0;

bool names_console(const wchar_t* path) {
    return _wcsicmp(path, L"CON") == 0 || _wcsicmp(path, L"CONIN$") == 0 ||
           std::wcscmp(path, L"/dev/tty") == 0;
}

// The key file's handle as a source for the shared key-line reader; a pipe whose writer has gone
// is at its end.
std::ptrdiff_t read_piece(void* context, char* dst, std::size_t max) {
    DWORD got = 0;
    if (!ReadFile(*static_cast<HANDLE*>(context), dst, static_cast<DWORD>(max), &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<std::ptrdiff_t>(got);
}

void say_on_console(void* context, const char* text) {
    const HANDLE h = *static_cast<HANDLE*>(context);
    DWORD written = 0;
    // A prompt that cannot be shown changes nothing about the key.
    if (h != INVALID_HANDLE_VALUE)
        WriteConsoleA(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

}  // namespace

void restore_terminal() {
    const HANDLE h = quiet_console;
    if (h != INVALID_HANDLE_VALUE) SetConsoleMode(h, saved_mode);
}

outcome read_key_file(const wchar_t* path, bool confirm, key_bytes& key, file_identity& identity) {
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
    // A file on a volume is read in blocks; a pipe a byte at a time, never past the line; the
    // console's read never returns more than its line.
    const std::size_t piece = is_console || GetFileType(h) == FILE_TYPE_DISK ? 512 : 1;
    const key_line_source source{read_piece, &h, piece, is_console};
    outcome result;
    if (is_console) {
        // The prompt goes to the console itself, never to standard output or error.
        HANDLE console_out =
            CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        result = read_key_from_terminal(source, {say_on_console, &console_out, confirm}, key);
        if (console_out != INVALID_HANDLE_VALUE) CloseHandle(console_out);
    } else {
        result = read_key_line(source, key);
    }
    if (is_console) {
        restore_terminal();
        quiet_console = INVALID_HANDLE_VALUE;
    }
    if (owned) CloseHandle(h);
    return result;
}

}  // namespace quarlock::platform
