// What the program asks of the system it runs on. The program (main.cpp), the output driver
// (output.cpp), the key reader and the interrupt path are written once over this; tool/posix and
// tool/windows each implement it, and hold only what differs between the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/key_entry.hpp"
#include "tool/results.hpp"

namespace quarlock {

#if defined(_WIN32)
using native_char = wchar_t;  // the operands arrive as UTF-16; file names go to the wide calls
#else
using native_char = char;
#endif

// What makes two names the same file, whatever the names: device and inode on POSIX, volume
// serial number and file index on Windows. Unknown for what is no file on a volume (on Windows
// a pipe, NUL or the console).
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool known = false;
    // A file whose identity the system would not give (an inherited handle under wine): it may be
    // any file of the run.
    bool unreadable = false;
};

inline bool same_file(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.device == b.device && a.index == b.index;
}

struct input_file {
    int fd = -1;  // a C runtime descriptor on Windows, for the file format
    file_identity identity;
    unsigned permissions = 0;  // read and write bits a new output takes (POSIX)
};

namespace platform {

// Before the first check: a signal or console event that ends the run cleans up first
// (interrupt.hpp), a fault shows no dialog and writes no report, the standard descriptors carry
// bytes.
void protect_process();

// Overwrites an operand in every copy the process holds: the argument vector and, on Windows,
// the command lines other processes of the user can read.
void wipe_operand(native_char* operand);

// An operand as messages show it, in UTF-8.
std::string text_of(const native_char* operand);

// Opens the input for reading; input_unopened for what has no bytes to give (a directory).
outcome open_input(const native_char* path, input_file& in);
void close_input(input_file& in);

// A key file's key: its first line, read by read_key_line (key_entry.hpp), and the file's
// identity. key_file_unopened when the file cannot be opened or read, an empty name included.
// A terminal ("/dev/tty", and on Windows CON and CONIN$) prompts on itself as
// read_key_from_terminal says, asks twice when confirm is set (encrypting), and has its echo off
// while the line is typed, also after a stop and a continue (^Z, fg); its whole line is consumed,
// however long, and its input queue flushed after it, so that nothing of the key reaches the
// shell.
outcome read_key_file(const native_char* path, bool confirm, key_bytes& key,
                      file_identity& identity);

// Puts back a terminal whose echo read_key_file turned off; safe on the interrupt path.
void restore_terminal();

// Standard output before anything is opened, for the choice of the message stream.
struct standard_output_view {
    enum class verdict { standard_output, standard_error, by_names };
    verdict decided = verdict::by_names;
    file_identity identity;
    std::basic_string<native_char> path;  // Windows: its file's full path, compared as text
};
standard_output_view look_at_standard_output();
// Whether the name, without being opened, reaches standard output's file.
bool names_standard_output(const standard_output_view& out, const native_char* name);

// Standard output's file now; unknown when it is none.
file_identity standard_output_identity();

// Writes a message whole, to standard output or standard error; a message that cannot be written
// is dropped (a closed pipe on standard output sends it to standard error).
void write_message(bool to_error, const std::string& text);

}  // namespace platform
}  // namespace quarlock
