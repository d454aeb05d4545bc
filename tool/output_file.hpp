// The output file, written so that a run that fails leaves the path as it was.
//
// A regular file (new, or replacing one, also through a symbolic link) is written to a
// temporary file in its directory and renamed over the final name only once it is whole and
// durable. Where a temporary cannot serve (a device, FIFO, socket or terminal; a file with other
// hard links; a directory in which nothing can be created) the output is written in place, and
// a regular file is cut to the new length only once the run is over. The file open on standard
// output is written through descriptor 1 as the shell opened it.
#pragma once

#include <sys/stat.h>

#include "tool/results.hpp"

namespace quarlock {

enum class output_kind { none, temporary, named_temporary, in_place, standard_output };

struct output_file {
    output_kind kind = output_kind::none;
    int fd = -1;
    int directory_fd = -1;       // for a temporary: where the final name lives
    const char* final_name = nullptr;  // within directory_fd
    struct stat final_status {};  // of the file the output replaces or is
    bool replaces = false;       // a temporary that takes the place of an existing file
    mode_t mode = 0;             // the mode a temporary gets when it is put in place
};

// Opens the output, or refuses it before anything is written: output_is_input or
// output_is_key_file when it is that file by any name (key_file null without a key file),
// output_unopened when it cannot be written. status receives the output's identity when known.
outcome open_output(const char* path, const struct stat& input, const struct stat* key_file,
                    output_file& out);

// After a run that succeeded: puts a temporary in place durably, or cuts an in-place file to
// what was written, and closes the output. Returns ok or write_failed.
outcome finish_output(output_file& out);

// After a run that failed: drops a temporary, cuts an in-place file to what was written (left
// alone when nothing was), closes the output.
void abandon_output(output_file& out);

// Removes a named temporary from a signal handler.
void remove_temporary_on_signal();

}  // namespace quarlock
