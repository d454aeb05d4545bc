// Result codes of the file tool. The stream loops return 0 or one of the stream results; main
// turns its result into the exit status (a shell sees it modulo 256: -1 as 255, -8 as 248).
#pragma once

namespace quarlock {

inline constexpr int result_ok = 0;
inline constexpr int result_usage = -1;
inline constexpr int result_key_not_hex = -2;
inline constexpr int result_key_too_long = -3;
inline constexpr int result_key_length = -4;
inline constexpr int result_input_unopened = -5;
inline constexpr int result_output_unopened = -6;  // also: output is the input file
inline constexpr int result_read_failed = -7;
inline constexpr int result_write_failed = -8;
inline constexpr int result_input_too_short = -9;
inline constexpr int result_key_file_unopened = -10;

}  // namespace quarlock
