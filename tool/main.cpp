// quarlock in_filename out_filename [d/e] key_in_hex
//
// Encrypts or decrypts one file. Every failure prints one line and ends with a negative result,
// which becomes the exit status (on Windows as a 32-bit value: -1 is 0xFFFFFFFF). The output
// appears whole or not at all. The same program on every platform; what differs is behind
// platform.hpp.
#include <cstddef>
#include <string>
#include <type_traits>

#include "quarlock/cipher.hpp"
#include "quarlock/internal/wipe.hpp"
#include "tool/interrupt.hpp"
#include "tool/key_entry.hpp"
#include "tool/output.hpp"
#include "tool/platform.hpp"
#include "tool/results.hpp"
#include "tool/stream.hpp"

namespace quarlock {
namespace {

// Everything the run owns, in main's frame, so one exit path can close and wipe it.
struct run_state {
    key_bytes key;
    cipher_context ctx;
    input_file input;
    file_identity key_file;
    bool has_key_file = false;
    output_file output;
    std::string shown[3];  // in_filename, out_filename, the key file's name, as messages show them
};

std::size_t length_of(const native_char* text) {
    return std::char_traits<native_char>::length(text);
}

// A key operand starting with "@" names a key file, which keeps the key out of the process
// list and shell history. A key typed as the operand leaves every copy of it once taken; the
// parser sees its characters, anything outside ASCII as no digit.
outcome take_key(native_char* key_operand, bool encrypting, run_state& s) {
    if (key_operand[0] == '@') {
        s.shown[2] = platform::text_of(key_operand + 1);
        const outcome o = platform::read_key_file(key_operand + 1, encrypting, s.key, s.key_file);
        s.has_key_file = o != outcome::key_file_unopened;
        return o;
    }
    // 64 digits and one to tell that the key is too long.
    char text[65];
    std::size_t n = 0;
    for (; n < sizeof text && key_operand[n] != 0; ++n) {
        const auto unit = static_cast<std::make_unsigned_t<native_char>>(key_operand[n]);
        text[n] = unit < 0x80 ? static_cast<char>(unit) : '\x80';
    }
    const outcome o = parse_key_hex(text, n, s.key);
    secure_wipe(text);
    platform::wipe_operand(key_operand);
    return o;
}

// Whatever check fails, the key may be any operand after the file names (a key given in the
// mode's place passes the mode check when it starts with d or e): none of them stays in memory
// or in the process's command line.
void wipe_operands_after_names(int argc, native_char** argv) {
    for (int i = 3; i < argc; ++i) platform::wipe_operand(argv[i]);
}

outcome usage_error(int argc, native_char** argv) {
    wipe_operands_after_names(argc, argv);
    return outcome::usage;
}

outcome run(int argc, native_char** argv, run_state& s) {
    if (argc != 5) return usage_error(argc, argv);
    // Upper-casing as the "C" locale does: a to z only.
    const auto m = static_cast<std::make_unsigned_t<native_char>>(argv[3][0]);
    const unsigned mode = m >= 'a' && m <= 'z' ? m - 'a' + 'A' : m;
    if (mode != 'D' && mode != 'E') return usage_error(argc, argv);
    // Only its first character counts, and a key given in its place passes as a mode when it
    // starts with d or e: the operand leaves memory and the process list at once.
    platform::wipe_operand(argv[3]);

    // The interrupt path wipes the key (and the key operand) and the schedule if the run is cut
    // short.
    static_cast<void>(wipe_on_interrupt(argv[4], length_of(argv[4]) * sizeof(native_char)));
    static_cast<void>(wipe_on_interrupt(&s.key, sizeof s.key));
    static_cast<void>(wipe_on_interrupt(&s.ctx, sizeof s.ctx));
    s.shown[0] = platform::text_of(argv[1]);
    s.shown[1] = platform::text_of(argv[2]);

    cipher_init();
    if (const outcome o = take_key(argv[4], mode == 'E', s); o != outcome::ok) return o;
    if (const outcome o = platform::open_input(argv[1], s.input); o != outcome::ok) return o;
    if (const outcome o =
            open_output(argv[2], s.input, s.has_key_file ? &s.key_file : nullptr, s.output);
        o != outcome::ok)
        return o;

    // The key length is 16, 24 or 32 here, so the schedules cannot fail.
    if (mode == 'E')
        expand_encrypt_key(s.key.bytes, s.key.length, s.ctx);
    else
        expand_decrypt_key(s.key.bytes, s.key.length, s.ctx);
    secure_wipe(s.key);
    const int result = mode == 'E' ? encrypt_stream(s.input.fd, s.output.fd, s.ctx)
                                   : decrypt_stream(s.input.fd, s.output.fd, s.ctx);
    wipe_context(s.ctx);
    return outcome_of_format(result);
}

// Chosen before the first check, from the operands and standard output alone (nothing is
// opened: opening a name, a pipe's say, may change what it is), so that no message of the run, a
// usage error's included, can land in the data: standard error whenever standard output is, or
// may be, a file the run reads or writes.
bool early_messages_to_error(int argc, native_char** argv) {
    const platform::standard_output_view out = platform::look_at_standard_output();
    using verdict = platform::standard_output_view::verdict;
    if (out.decided != verdict::by_names) return out.decided == verdict::standard_error;
    for (int i = 1; i < argc; ++i) {
        const native_char* name = i <= 2 ? argv[i] : argv[i][0] == '@' ? argv[i] + 1 : nullptr;
        if (name && platform::names_standard_output(out, name)) return true;
    }
    return false;
}

// Looked at again once the files are open: a name may reach standard output's file in a way
// the names did not show (the output created meanwhile by another process). Standard output,
// unless that would put the message into the data: when it is the output, the input or the key
// file.
bool messages_into_data(const run_state& s) {
    const file_identity out = platform::standard_output_identity();
    return out.unreadable || same_file(out, s.input.identity) ||
           same_file(out, s.output.identity) || (s.has_key_file && same_file(out, s.key_file));
}

const std::string& operand_text(operand which, const run_state& s) {
    static const std::string none;
    switch (which) {
        case operand::in_filename: return s.shown[0];
        case operand::out_filename: return s.shown[1];
        case operand::key_file: return s.shown[2];
        case operand::none: break;
    }
    return none;
}

int program(int argc, native_char** argv) {
    platform::protect_process();
    const bool early_to_error = early_messages_to_error(argc, argv);
    run_state state;
    outcome what = run(argc, argv, state);

    if (state.output.kind != output_kind::none) {
        if (what == outcome::ok)
            what = finish_output(state.output);
        else
            abandon_output(state.output);
    }
    // The output is in place and whole; only the rename's durability is in doubt.
    if (state.output.directory_unsynced)
        platform::write_message(true, "Warning: the output file: " + state.shown[1] +
                                          " was written, but its directory could not be synced\n");
    const bool to_error = early_to_error || messages_into_data(state);
    platform::close_input(state.input);
    secure_wipe(state.key);
    wipe_context(state.ctx);

    const outcome_entry& e = entry_for(what);
    if (e.before[0] != '\0')
        platform::write_message(to_error, e.before + operand_text(e.shown, state) + e.after);
    wipe_operands_after_names(argc, argv);
    wipe_stack_below<64 * 1024>();
    return e.result;
}

}  // namespace
}  // namespace quarlock

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) { return quarlock::program(argc, argv); }
#else
int main(int argc, char** argv) { return quarlock::program(argc, argv); }
#endif
