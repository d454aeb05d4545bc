// The output file, written so that a run that fails leaves the path as it was.
//
// Which way the output is written is decided by decide_output (output_policy.hpp) from the
// facts gathered here before anything is read: a regular file, new or replacing one (also
// through a symbolic link), is written to a temporary in its directory that already carries the
// old file's owner, group, mode, ACL and extended attributes, and renamed over the final name
// only once it is whole and durable. Where a temporary cannot serve, the file is written in
// place, and a regular file is cut to the new length only once the run is over. The file open
// on standard output is written through descriptor 1 as the shell opened it.
#pragma once

#include <sys/stat.h>

#include "tool/results.hpp"

namespace quarlock {

enum class output_kind { none, temporary, named_temporary, in_place, standard_output };

struct output_file {
    output_kind kind = output_kind::none;
    int fd = -1;
    int directory_fd = -1;            // for a temporary: where the final name lives
    bool directory_syncable = false;  // opened for reading, so that fsync may be asked of it
    const char* path = nullptr;  // as given, to write through in place if the rename is refused
    const char* final_name = nullptr;  // within directory_fd
    struct stat final_status {};       // of the file the output replaces or is
    bool replaces = false;             // a temporary that takes the place of an existing file
    bool created = false;              // in place: a new file this run made under its name
    bool directory_unsynced = false;   // set by finish_output: the rename may not be durable yet
};

// Opens the output, or refuses it before anything is written: output_is_input or
// output_is_key_file when it is that file by any name (key_file null without a key file),
// output_unopened when it cannot be written. status receives the output's identity when known.
outcome open_output(const char* path, const struct stat& input, const struct stat* key_file,
                    output_file& out);

// After a run that succeeded: puts a temporary in place durably, or cuts an in-place file to
// what was written, and closes the output. Returns ok or write_failed; once the output has
// replaced the old file nothing is reported as a failure, and a directory that could not be
// synced afterwards sets directory_unsynced.
outcome finish_output(output_file& out);

// After a run that failed: drops a temporary, cuts an in-place file to what was written (left
// alone when nothing was), puts descriptor 1's regular file back to its size, closes the output.
void abandon_output(output_file& out);

// For the signal handler: removes a named temporary, and puts descriptor 1's regular file,
// when it is the output, back to the size it had at the start.
void remove_temporary_on_signal();
void restore_standard_output_on_signal();

}  // namespace quarlock
