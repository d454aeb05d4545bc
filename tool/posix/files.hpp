// What the POSIX side's files share.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "tool/platform.hpp"

namespace quarlock::platform {

inline file_identity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true,
            false};
}

}  // namespace quarlock::platform
