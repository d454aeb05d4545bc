// The Windows side of the program, beside the POSIX one: files by handle and identified by
// volume serial number and file index, keys from files and the console, the output written
// whole or not at all, and what a console event (Ctrl-C, Ctrl-Break, closing the window) must
// undo. The parsing of keys, the results and messages and the file format are shared.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/key_entry.hpp"
#include "tool/results.hpp"

namespace quarlock::windows {

// What makes two names the same file: hard links, symbolic links and other spellings of a path
// all give the same pair. Unknown for what is not a file on a volume (a pipe, NUL, the console).
struct file_identity {
    DWORD volume = 0;
    std::uint64_t index = 0;
    bool known = false;
    // A file on a volume whose identity the system would not give (an inherited handle, under
    // wine): it may be any file of the run.
    bool unreadable = false;
};

file_identity identity_of(HANDLE h);
inline bool same_file(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// The key file's first line, as on POSIX: without the line feed and trailing blanks (so a CRLF
// is dropped), a key text of at most key_line_limit characters, kept in key.line while checked. "CON", "CONIN$" and "/dev/tty" read the
// console with its echo off; "/dev/stdin" reads standard input. identity receives the file's.
// A console prompts for the key on the console itself, and asks twice when confirm is set
// (encrypting), as on POSIX.
outcome read_key_file(const wchar_t* path, bool confirm, key_bytes& key, file_identity& identity);

// Puts back the console input mode read_key_file changed; callable from the console handler.
void restore_console();

enum class output_kind { none, temporary, in_place, standard_output };

struct output_file {
    output_kind kind = output_kind::none;
    int fd = -1;  // C runtime descriptor over handle, for the file format
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool replaces = false;   // a temporary that takes an existing file's place
    bool regular = false;    // in place: a file on a volume, cut to what was written
    file_identity identity;  // of the file written or replaced, when known
};

// Opens the output or refuses it before anything is written, with the same results as on POSIX.
outcome open_output(const wchar_t* path, const file_identity& input, const file_identity* key_file,
                    output_file& out);
// After a run that succeeded: flushes, puts a temporary in place, closes. ok or write_failed.
outcome finish_output(output_file& out);
// After a run that failed: removes a temporary, cuts an in-place file to what was written.
void abandon_output(output_file& out);

// Memory the console handler clears before the process ends (the key, the schedule).
void wipe_on_console_event(void* p, std::size_t n);
// Installs the handler that, on Ctrl-C, Ctrl-Break, a closed console, log-off or shut-down,
// wipes those regions, removes the temporary, restores the console and ends the process with
// STATUS_CONTROL_C_EXIT, as Windows' own handler would.
void install_console_handler();

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf8_of(const wchar_t* text);

}  // namespace quarlock::windows
