// quarlock in_filename out_filename [d/e] key_in_hex
//
// Encrypts or decrypts one file. Every failure prints one line and ends with a negative result,
// which becomes the exit status. The output appears whole or not at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "quarlock/cipher.hpp"
#include "quarlock/internal/wipe.hpp"
#include "tool/key_entry.hpp"
#include "tool/output_file.hpp"
#include "tool/results.hpp"
#include "tool/signals.hpp"
#include "tool/stream.hpp"

namespace quarlock {
namespace {

// Everything main owns for the run, in its frame, so one exit path can close and wipe it.
struct run_state {
    key_bytes key;
    cipher_context ctx;
    int input = -1;
    struct stat input_status {};
    struct stat key_file_status {};
    bool has_key_file = false;
    output_file output;
};

// No core dump and no tracing were set up before main (early_protection.cpp).
void prepare_process() { install_signal_handlers(); }

// A key operand starting with "@" names a key file, which keeps the key out of the process
// list and shell history. A key typed as the operand is overwritten in argv once taken.
outcome take_key(char* key_operand, bool encrypting, run_state& s) {
    if (key_operand[0] == '@') {
        const outcome o = read_key_file(key_operand + 1, encrypting, s.key, s.key_file_status);
        s.has_key_file = o != outcome::key_file_unopened;
        return o;
    }
    const outcome o = parse_key_hex(key_operand, strnlen(key_operand, 65), s.key);
    secure_wipe(key_operand, std::strlen(key_operand));
    return o;
}

outcome open_input(const char* path, run_state& s) {
    s.input = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (s.input < 0) return outcome::input_unopened;
    // A directory opens for reading but has no bytes to give.
    if (fstat(s.input, &s.input_status) != 0 || S_ISDIR(s.input_status.st_mode))
        return outcome::input_unopened;
    return outcome::ok;
}

// Whatever check fails, the key may be any operand after the file names (a key given in the
// mode's place passes the mode check when it starts with d or e): none of them stays in memory
// or in the process's command line.
void wipe_operands_after_names(int argc, char** argv) {
    for (int i = 3; i < argc; ++i) secure_wipe(argv[i], std::strlen(argv[i]));
}

outcome usage_error(int argc, char** argv) {
    wipe_operands_after_names(argc, argv);
    return outcome::usage;
}

outcome run(int argc, char** argv, run_state& s) {
    if (argc != 5) return usage_error(argc, argv);
    const int mode = std::toupper(static_cast<unsigned char>(argv[3][0]));
    if (mode != 'D' && mode != 'E') return usage_error(argc, argv);
    // Only its first character counts, and a key given in its place passes as a mode when it
    // starts with d or e: the operand leaves memory and the process list at once.
    secure_wipe(argv[3], std::strlen(argv[3]));

    // The handler wipes the key (and the key operand) and the schedule if a signal ends the run.
    static_cast<void>(signal_wipe_region(argv[4], std::strlen(argv[4])));
    static_cast<void>(signal_wipe_region(&s.key, sizeof s.key));
    static_cast<void>(signal_wipe_region(&s.ctx, sizeof s.ctx));

    cipher_init();
    if (const outcome o = take_key(argv[4], mode == 'E', s); o != outcome::ok) return o;
    if (const outcome o = open_input(argv[1], s); o != outcome::ok) return o;
    if (const outcome o = open_output(argv[2], s.input_status,
                                      s.has_key_file ? &s.key_file_status : nullptr, s.output);
        o != outcome::ok)
        return o;

    // The key length is 16, 24 or 32 here, so the schedules cannot fail.
    if (mode == 'E')
        expand_encrypt_key(s.key.bytes, s.key.length, s.ctx);
    else
        expand_decrypt_key(s.key.bytes, s.key.length, s.ctx);
    secure_wipe(s.key);
    const int result = mode == 'E' ? encrypt_stream(s.input, s.output.fd, s.ctx)
                                   : decrypt_stream(s.input, s.output.fd, s.ctx);
    wipe_context(s.ctx);
    return outcome_of_format(result);
}

const char* operand_text(operand which, char** argv) {
    switch (which) {
        case operand::in_filename: return argv[1];
        case operand::out_filename: return argv[2];
        case operand::key_file: return argv[4] + 1;
        case operand::none: break;
    }
    return "";
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool names_standard_output(const char* path) {
    static constexpr const char* names[] = {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"};
    return std::ranges::any_of(names, [&](const char* name) { return std::strcmp(path, name) == 0; });
}

// Chosen before the first check, from the operands and the descriptors alone (nothing is opened),
// so that no message of the run, a usage error's included, can land in the data: standard error
// whenever standard output is, or may be, a file the run reads or writes.
int early_message_descriptor(int argc, char** argv) {
    struct stat out;
    // A closed descriptor 1 would be the next file the run opens.
    if (fstat(1, &out) != 0) return 2;
    const auto is_standard_output = [&](const char* path) {
        struct stat st;
        return path[0] != '\0' && stat(path, &st) == 0 && same_file(st, out);
    };
    if (argc > 1 && is_standard_output(argv[1])) return 2;
    if (argc > 2 && (names_standard_output(argv[2]) || is_standard_output(argv[2]))) return 2;
    for (int i = 3; i < argc; ++i)
        if (argv[i][0] == '@' && is_standard_output(argv[i] + 1)) return 2;
    return 1;
}

// Standard output, unless that would put the message into the data: when it is the output, the
// input or the key file.
int message_descriptor(const run_state& s) {
    struct stat out;
    if (fstat(1, &out) != 0) return 1;
    const bool into_data =
        (s.input >= 0 && same_file(out, s.input_status)) ||
        (s.output.final_status.st_ino != 0 && same_file(out, s.output.final_status)) ||
        (s.has_key_file && same_file(out, s.key_file_status));
    return into_data ? 2 : 1;
}

void print_message(const outcome_entry& e, char** argv, int fd) {
    const char* shown = operand_text(e.shown, argv);
    iovec parts[3] = {{const_cast<char*>(e.before), std::strlen(e.before)},
                      {const_cast<char*>(shown), std::strlen(shown)},
                      {const_cast<char*>(e.after), std::strlen(e.after)}};
    if (parts[0].iov_len == 0) return;
    // A closed pipe on standard output still lets the message out on standard error; nothing is
    // left to do about a message that cannot be written at all.
    if (writev(fd, parts, 3) < 0 && errno == EPIPE && fd == 1) {
        const ssize_t written = writev(2, parts, 3);
        static_cast<void>(written);
    }
}

// The output is in place and whole; only the rename's durability is in doubt.
void print_unsynced_warning(char** argv) {
    static const char before[] = "Warning: the output file: ";
    static const char after[] = " was written, but its directory could not be synced\n";
    const char* name = argv[2];
    iovec parts[3] = {{const_cast<char*>(before), sizeof before - 1},
                      {const_cast<char*>(name), std::strlen(name)},
                      {const_cast<char*>(after), sizeof after - 1}};
    const ssize_t written = writev(2, parts, 3);
    static_cast<void>(written);
}

}  // namespace
}  // namespace quarlock

int main(int argc, char** argv) {
    using namespace quarlock;
    prepare_process();
    const int early_message_fd = early_message_descriptor(argc, argv);
    run_state state;
    outcome what = run(argc, argv, state);

    if (state.output.kind != output_kind::none) {
        if (what == outcome::ok)
            what = finish_output(state.output);
        else
            abandon_output(state.output);
    }
    if (state.output.directory_unsynced) print_unsynced_warning(argv);
    // Looked at again now that the files are open: a name may reach descriptor 1's file in a way
    // stat did not show before (the output created meanwhile by another process).
    const int message_fd = early_message_fd == 2 ? 2 : message_descriptor(state);
    if (state.input >= 0) close(state.input);
    secure_wipe(state.key);
    wipe_context(state.ctx);

    const outcome_entry& e = entry_for(what);
    print_message(e, argv, message_fd);
    wipe_operands_after_names(argc, argv);
    wipe_stack_below<64 * 1024>();
    return e.result;
}
