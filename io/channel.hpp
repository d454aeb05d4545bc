// The format over byte sources and sinks with the pipeline: what encrypt_fd and decrypt_fd run on,
// open to tests, fuzzers and benchmarks so that they can feed odd-sized pieces and inject faults.
#pragma once

#include <cstdint>

#include "quarlock/internal/slot.hpp"
#include "quarlock/io.hpp"

namespace quarlock {

// Inputs longer than this many chunks run as a pipeline of a reader, the cipher and a writer.
inline constexpr std::uint64_t pipeline_min_chunks = 4;

// automatic: by the length hint and the machine; always: threads whenever they start.
enum class pipeline_mode { automatic, never, always };

int encrypt_channel(const byte_source& input, const byte_sink& output, const std::uint8_t* iv,
                    const cipher_context& ctx, pipeline_mode mode);
int decrypt_channel(const byte_source& input, const byte_sink& output, const cipher_context& ctx,
                    pipeline_mode mode);

}  // namespace quarlock
