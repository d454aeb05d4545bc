// quarlock in_filename out_filename [d/e] key_in_hex
//
// Encrypts or decrypts one file. Every failure prints one line on standard output and ends with
// a negative result, which becomes the exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "cipher/cipher.hpp"
#include "tool/key_entry.hpp"
#include "tool/results.hpp"
#include "tool/stream.hpp"
#include "tool/wipe.hpp"

namespace quarlock {
namespace {

// What ended the run. Each outcome has one result code and one message; -6 has two causes.
enum class outcome {
    ok,
    usage,
    key_not_hex,
    key_too_long,
    key_length,
    key_file_unopened,
    input_unopened,
    output_unopened,
    output_is_input,
    read_failed,
    write_failed,
    input_too_short,
};

enum class operand { none, in_filename, out_filename, key_file };

struct outcome_entry {
    outcome what;
    int result;
    const char* message;  // printf format; %s is the operand named beside it
    operand shown;
};

constexpr outcome_entry outcome_table[] = {
    {outcome::ok, result_ok, nullptr, operand::none},
    {outcome::usage, result_usage, "usage: quarlock in_filename out_filename [d/e] key_in_hex\n",
     operand::none},
    {outcome::key_not_hex, result_key_not_hex, "key must be in hexadecimal notation\n", operand::none},
    {outcome::key_too_long, result_key_too_long, "The key value is too long\n", operand::none},
    {outcome::key_length, result_key_length,
     "The key length must be 32, 48 or 64 hexadecimal digits\n", operand::none},
    {outcome::key_file_unopened, result_key_file_unopened, "The key file: %s could not be opened\n",
     operand::key_file},
    {outcome::input_unopened, result_input_unopened, "The input file: %s could not be opened\n",
     operand::in_filename},
    {outcome::output_unopened, result_output_unopened, "The output file: %s could not be opened\n",
     operand::out_filename},
    {outcome::output_is_input, result_output_unopened,
     "The output file: %s is the same as the input file\n", operand::out_filename},
    {outcome::read_failed, result_read_failed, "Error reading from input file: %s\n",
     operand::in_filename},
    {outcome::write_failed, result_write_failed, "Error writing to output file: %s\n",
     operand::out_filename},
    {outcome::input_too_short, result_input_too_short,
     "The input file: %s is too short to be an encrypted file\n", operand::in_filename},
};

const outcome_entry& entry_for(outcome what) {
    for (const auto& e : outcome_table)
        if (e.what == what) return e;
    return outcome_table[0];
}

// The outcome of a result from the key entry or the stream loops, read off the table. Those
// never return -6, the one code with two outcomes.
outcome outcome_of(int result) {
    for (const auto& e : outcome_table)
        if (e.result == result) return e.what;
    return outcome::ok;
}

// Everything main owns for the run, in its frame, so one exit path can close and wipe it.
struct run_state {
    key_bytes key;
    key_text key_file_text;
    cipher_context ctx;
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    struct stat input_status;
};

// A key operand starting with "@" names a key file, which keeps the key out of the process
// list and shell history. A key typed as the operand is overwritten in argv once taken.
outcome take_key(char* key_operand, run_state& s) {
    int result;
    if (key_operand[0] == '@') {
        result = read_key_file(key_operand + 1, s.key_file_text);
        if (result == 0)
            result = parse_key_hex(s.key_file_text.chars, s.key_file_text.length, s.key);
    } else {
        result = parse_key_hex(key_operand, strnlen(key_operand, key_text_limit), s.key);
        secure_wipe(key_operand, std::strlen(key_operand));
    }
    return outcome_of(result);
}

outcome open_input(const char* path, run_state& s) {
    s.input = std::fopen(path, "rb");
    if (!s.input) return outcome::input_unopened;
    // A directory opens for reading on some systems but has no bytes to give.
    if (fstat(fileno(s.input), &s.input_status) != 0 || S_ISDIR(s.input_status.st_mode))
        return outcome::input_unopened;
    posix_fadvise(fileno(s.input), 0, 0, POSIX_FADV_SEQUENTIAL);
    return outcome::ok;
}

// Opened without truncation first, so that an output that turns out to be the input (the same
// path, a hard link or a symbolic link) is refused before a byte of it is lost.
outcome open_output(const char* path, run_state& s) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return outcome::output_unopened;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return outcome::output_unopened;
    }
    if (status.st_dev == s.input_status.st_dev && status.st_ino == s.input_status.st_ino) {
        close(fd);
        return outcome::output_is_input;
    }
    if (S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0) {
        close(fd);
        return outcome::output_unopened;
    }
    s.output = fdopen(fd, "wb");
    if (!s.output) {
        close(fd);
        return outcome::output_unopened;
    }
    return outcome::ok;
}

outcome run(int argc, char** argv, run_state& s) {
    if (argc != 5) return outcome::usage;
    const int mode = std::toupper(static_cast<unsigned char>(argv[3][0]));
    if (mode != 'D' && mode != 'E') return outcome::usage;

    cipher_init();
    if (const outcome o = take_key(argv[4], s); o != outcome::ok) return o;
    if (const outcome o = open_input(argv[1], s); o != outcome::ok) return o;
    if (const outcome o = open_output(argv[2], s); o != outcome::ok) return o;

    // The key length is 16, 24 or 32 here, so the schedules cannot fail.
    if (mode == 'E') {
        expand_encrypt_key(s.key.bytes, s.key.length, s.ctx);
        return outcome_of(encrypt_stream(s.input, s.output, s.ctx));
    }
    expand_decrypt_key(s.key.bytes, s.key.length, s.ctx);
    return outcome_of(decrypt_stream(s.input, s.output, s.ctx));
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

}  // namespace
}  // namespace quarlock

int main(int argc, char** argv) {
    using namespace quarlock;
    run_state state;
    outcome what = run(argc, argv, state);

    // Data still in the stream buffer is written at close: a failure there is a write failure.
    if (state.output && std::fclose(state.output) != 0 && what == outcome::ok)
        what = outcome::write_failed;
    if (state.input) std::fclose(state.input);
    secure_wipe(state);

    const outcome_entry& e = entry_for(what);
    if (e.message) std::printf(e.message, operand_text(e.shown, argv));
    return e.result;
}
