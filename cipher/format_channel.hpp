// The file format over any byte source and sink: what encrypt_fd and decrypt_fd run on, open to
// tests and fuzzers so that they can feed odd-sized pieces and inject faults.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "quarlock/cipher.hpp"

namespace quarlock {

struct byte_source {
    // Up to max bytes into dst: the count, 0 at the end of the input, or -1 on an error.
    ssize_t (*read)(void* context, std::uint8_t* dst, std::size_t max);
    void* context;
    // The input's length when known (a regular file), else unknown_length. It sizes the
    // working memory and decides whether threads pay; a wrong guess costs speed, never bytes.
    std::uint64_t length_hint;
    // Optional: called from another thread once the run has failed, so that a read waiting on a
    // pipe or a terminal gives up (returns -1) instead of holding the run until data comes.
    void (*stop)(void* context) = nullptr;
};

struct byte_sink {
    // All count bytes, or false on a failure.
    bool (*write)(void* context, const std::uint8_t* src, std::size_t count);
    void* context;
    // Optional, as for byte_source: a write waiting on a full pipe gives up (returns false).
    void (*stop)(void* context) = nullptr;
};

inline constexpr std::uint64_t unknown_length = ~std::uint64_t{0};

// Size of the pieces the format functions move; the working memory is a few of them at most.
inline constexpr std::size_t chunk_bytes = std::size_t{256} * 1024;

// Inputs longer than this many chunks run as a pipeline of a reader, the cipher and a writer.
inline constexpr std::uint64_t pipeline_min_chunks = 4;

enum class pipeline_mode { automatic, never, always };

int encrypt_channel(const byte_source& input, const byte_sink& output, const std::uint8_t* iv,
                    const cipher_context& ctx, pipeline_mode mode = pipeline_mode::automatic);
int decrypt_channel(const byte_source& input, const byte_sink& output, const cipher_context& ctx,
                    pipeline_mode mode = pipeline_mode::automatic);

}  // namespace quarlock
