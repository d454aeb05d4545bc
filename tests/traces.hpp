// Counting secrets found in a process's memory, and reporting them, for the memory tests.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace quarlock::test {

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

// The traces found, one line each with its count, after a total: what a failure shows.
inline std::string report_of(const std::map<std::string, std::size_t>& found) {
    std::string lines;
    std::size_t total = 0;
    for (const auto& [what, n] : found) {
        lines += "  " + what + " x" + std::to_string(n) + "\n";
        total += n;
    }
    return std::to_string(total) + " traces left in memory at exit:\n" + lines;
}

}  // namespace quarlock::test
