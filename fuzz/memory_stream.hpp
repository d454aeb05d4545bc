// Byte sources and sinks over memory for the fuzz targets. The source hands out pieces of
// varying size, so that slot boundaries fall anywhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "io/channel.hpp"

namespace quarlock::fuzz {

struct memory_source {
    const std::uint8_t* data;
    std::size_t size, position = 0;
    unsigned piece = 1;
    bool length_known = true;  // else the source says unknown_length, as a pipe does
    // What a known length says beside the bytes there are: a file that grows or shrinks while
    // it is read.
    std::int64_t length_error = 0;
};

inline byte_source source_of(memory_source& s) {
    return {[](void* c, std::uint8_t* dst, std::size_t max) -> std::ptrdiff_t {
                auto& m = *static_cast<memory_source*>(c);
                m.piece = m.piece * 7 % 65537 + 1;
                const std::size_t k = std::min({max, m.size - m.position, std::size_t{m.piece}});
                if (k > 0) std::memcpy(dst, m.data + m.position, k);
                m.position += k;
                return static_cast<std::ptrdiff_t>(k);
            },
            &s,
            s.length_known ? s.size + static_cast<std::uint64_t>(s.length_error) : unknown_length,
            nullptr};
}

inline byte_sink sink_of(std::vector<std::uint8_t>& out) {
    return {[](void* c, const std::uint8_t* src, std::size_t n) {
                auto& v = *static_cast<std::vector<std::uint8_t>*>(c);
                v.insert(v.end(), src, src + n);
                return true;
            },
            &out, nullptr};
}

}  // namespace quarlock::fuzz
