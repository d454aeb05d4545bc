// How a run ends: one table pairs each outcome with its result code (the exit status; a shell
// sees it modulo 256, -1 as 255), its message and the operand the message names.
#pragma once

#include <cstddef>
#include <iterator>

#include "quarlock/cipher.hpp"

namespace quarlock {

enum class outcome {
    ok,
    usage,
    key_not_hex,
    key_too_long,
    key_length,
    input_unopened,
    output_unopened,
    output_is_input,
    output_is_key_file,
    read_failed,
    write_failed,
    input_too_short,
    key_file_unopened,
};

enum class operand { none, in_filename, out_filename, key_file };

struct outcome_entry {
    outcome what;
    int result;
    // The message is before, the operand's text, then after; no format strings.
    const char* before;
    operand shown;
    const char* after;
};

inline constexpr outcome_entry outcome_table[] = {
    {outcome::ok, 0, "", operand::none, ""},
    {outcome::usage, -1, "usage: quarlock in_filename out_filename [d/e] key_in_hex\n",
     operand::none, ""},
    {outcome::key_not_hex, -2, "key must be in hexadecimal notation\n", operand::none, ""},
    {outcome::key_too_long, -3, "The key value is too long\n", operand::none, ""},
    {outcome::key_length, -4, "The key length must be 32, 48 or 64 hexadecimal digits\n",
     operand::none, ""},
    {outcome::input_unopened, -5, "The input file: ", operand::in_filename,
     " could not be opened\n"},
    {outcome::output_unopened, -6, "The output file: ", operand::out_filename,
     " could not be opened\n"},
    {outcome::output_is_input, -6, "The output file: ", operand::out_filename,
     " is the same as the input file\n"},
    {outcome::output_is_key_file, -6, "The output file: ", operand::out_filename,
     " is the same as the key file\n"},
    {outcome::read_failed, -7, "Error reading from input file: ", operand::in_filename, "\n"},
    {outcome::write_failed, -8, "Error writing to output file: ", operand::out_filename, "\n"},
    {outcome::input_too_short, -9, "The input file: ", operand::in_filename,
     " is too short to be an encrypted file\n"},
    {outcome::key_file_unopened, -10, "The key file: ", operand::key_file,
     " could not be opened\n"},
};

constexpr const outcome_entry& entry_for(outcome what) {
    return outcome_table[static_cast<std::size_t>(what)];
}

constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < std::size(outcome_table); ++i)
        if (static_cast<std::size_t>(outcome_table[i].what) != i) return false;
    return true;
}
static_assert(table_in_enum_order() && std::size(outcome_table) == 13);

// The outcome of a file-format result, by name. No working memory means no output: the write
// message says so. Any other result (a missing schedule, which the program never passes) means
// the output is not whole, so it is never taken for success.
constexpr outcome outcome_of_format(int result) {
    switch (result) {
        case format_ok: return outcome::ok;
        case format_read_failed: return outcome::read_failed;
        case format_input_too_short: return outcome::input_too_short;
        case format_write_failed:
        case format_no_memory:
        default: return outcome::write_failed;
    }
}

}  // namespace quarlock
