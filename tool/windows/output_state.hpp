// What the Windows steps of the output keep between them (output.hpp), and what the Windows
// layer's files share.
#pragma once

#include <windows.h>

#include <string>

#include "tool/platform.hpp"

namespace quarlock::platform {

struct output_state {
    HANDLE handle = INVALID_HANDLE_VALUE;  // under the C runtime descriptor, once it has one
};

// Identified by volume serial number and file index: hard links, symbolic links and other
// spellings of a path all give the same pair. Unknown for what is not a file on a volume.
file_identity identity_of(HANDLE h);

// A path as the system spells it in full; empty when it cannot be had.
std::wstring full_path_of(const wchar_t* path);

}  // namespace quarlock::platform
