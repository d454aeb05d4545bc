// Streams over memory for the fuzz targets: reading a fixed buffer, writing into a vector.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quarlock::fuzz {

struct memory_source {
    const std::uint8_t* data;
    std::size_t size, position = 0;
};

inline std::FILE* open_source(memory_source& s) {
    cookie_io_functions_t io{};
    io.read = [](void* c, char* buf, std::size_t n) -> ssize_t {
        auto& s = *static_cast<memory_source*>(c);
        const std::size_t k = std::min(n, s.size - s.position);
        std::memcpy(buf, s.data + s.position, k);
        s.position += k;
        return static_cast<ssize_t>(k);
    };
    return fopencookie(&s, "r", io);
}

inline std::FILE* open_sink(std::vector<std::uint8_t>& out) {
    cookie_io_functions_t io{};
    io.write = [](void* c, const char* buf, std::size_t n) -> ssize_t {
        auto& v = *static_cast<std::vector<std::uint8_t>*>(c);
        v.insert(v.end(), buf, buf + n);
        return static_cast<ssize_t>(n);
    };
    return fopencookie(&out, "w", io);
}

}  // namespace quarlock::fuzz
