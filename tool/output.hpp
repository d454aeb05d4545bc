// The output file, written so that a run that fails leaves the path as it was.
//
// Which way the output is written is decided by decide_output (output_policy.hpp) from the facts
// the platform gathers before anything is read: a regular file, new or replacing one (also
// through a symbolic link), is written to a temporary in its directory that already carries what
// guards the old file, and put in its place only once it is whole and durable. Where a temporary
// cannot serve, the file is written in place, and a regular file is cut to the new length only
// once the run is over. The file open on standard output is written through it as the shell
// opened it. The skeleton is output.cpp; tool/posix and tool/windows carry each step out.
#pragma once

#include "tool/output_policy.hpp"
#include "tool/platform.hpp"
#include "tool/results.hpp"

#if defined(_WIN32)
#include "tool/windows/output_state.hpp"
#else
#include "tool/posix/output_state.hpp"
#endif

namespace quarlock {

enum class output_kind { none, temporary, named_temporary, in_place, standard_output };

struct output_file {
    output_kind kind = output_kind::none;
    int fd = -1;             // what the file format writes to (on Windows a C runtime descriptor)
    file_identity identity;  // of the file the output replaces or is, when known
    bool replaces = false;   // a temporary that takes the place of an existing file
    bool regular = false;    // in place: a regular file, cut to what was written
    bool created = false;    // in place: a new file this run made under its name
    bool directory_unsynced = false;  // set by finish_output: the rename may not be durable yet
    platform::output_state native;    // what the platform's steps keep besides
};

// Opens the output, or refuses it before anything is written: output_is_input or
// output_is_key_file when it is that file by any name (key_file null without a key file),
// output_unopened when it cannot be written.
outcome open_output(const native_char* path, const input_file& input, const file_identity* key_file,
                    output_file& out);

// After a run that succeeded: puts a temporary in place durably, or cuts an in-place file to
// what was written, and closes the output. Returns ok or write_failed; once the output has
// replaced the old file nothing is reported as a failure, and a directory that could not be
// synced afterwards sets directory_unsynced.
outcome finish_output(output_file& out);

// After a run that failed: drops a temporary, cuts an in-place file to what was written (left
// alone when nothing was), removes a file created in place, puts standard output's regular file
// back to its size, closes the output.
void abandon_output(output_file& out);

// The steps the skeleton takes, each platform's own.
namespace platform {

// The facts the policy decides by, and, where the facts allow a temporary, the temporary itself
// (its kind in temporary_kind). An outcome other than ok refuses the output at once.
outcome gather_output_facts(const native_char* path, const input_file& input,
                            const file_identity* key_file, output_facts& f, output_file& out,
                            output_kind& temporary_kind);
// A temporary made for a plan that does not use it; keep_directory for create_in_place.
void drop_unused_temporary(output_file& out, bool keep_directory);
// The temporary is the output (kind set by the skeleton).
outcome use_temporary(output_file& out);
outcome open_standard_output(output_file& out);
// Opens the existing file for writing, its identity and whether it is regular taken from the
// open file.
outcome open_in_place(const native_char* path, output_file& out);
// A new file under the final name, where no temporary could be put in place or removed.
outcome create_in_place(output_file& out);

// The temporary, whole, in the final name's place; false if it could not be.
bool put_temporary_in_place(output_file& out);
// A regular file written in place cut to what was written (nothing cut when nothing was, unless
// even_if_nothing), and synced.
bool cut_to_written(const output_file& out, bool even_if_nothing);
bool sync_output(const output_file& out);
void drop_temporary(output_file& out);
void remove_created(output_file& out);
// Standard output's regular file: kept as written, or put back to its size at the start.
void keep_standard_output(output_file& out);
void restore_standard_output(output_file& out);
// Closes what is open; false when closing the written file failed.
bool close_output(output_file& out);

}  // namespace platform
}  // namespace quarlock
