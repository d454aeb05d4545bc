// Counting secrets found in a process's memory, and reporting them, for the memory tests.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quarlock::test {

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

// What would reveal a secret, each with its name: the bytes to look for in memory.
using trace_list = std::vector<std::pair<std::string, std::string>>;

// Adds to found, under label, how often each trace stands in memory.
inline void count_traces(std::map<std::string, std::size_t>& found, const std::string& label,
                         const std::string& memory, const trace_list& traces) {
    for (const auto& [what, trace] : traces)
        if (const std::size_t c = count_of(memory, trace)) found[label + ": " + what] += c;
}

// A key given as text: the whole of it and either half.
inline trace_list key_text_traces(const std::string& key) {
    trace_list traces;
    for (const std::string& piece : {key, key.substr(0, 32), key.substr(32)})
        traces.emplace_back("key text " + std::to_string(piece.size()), piece);
    return traces;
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
