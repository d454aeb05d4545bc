// What the POSIX steps of the output keep between them (output.hpp).
#pragma once

#include <sys/stat.h>

namespace quarlock::platform {

struct output_state {
    int directory_fd = -1;            // for a temporary: where the final name lives
    bool directory_syncable = false;  // opened for reading, so that fsync may be asked of it
    const char* path = nullptr;   // as given, to write through in place if the rename is refused
    struct stat final_status {};  // of the file the output replaces or is
};

}  // namespace quarlock::platform
