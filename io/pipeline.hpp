// The pipeline. Encrypting, a reader thread fills slots, the calling thread ciphers them in
// place, a writer thread drains them; decrypting, the calling thread reads and deciphers each
// slot and a writer thread drains them; decrypting a regular file into a free sink, two threads
// read and decipher alternate slots at their own offsets and the calling thread writes them.
// Each call is one attempt with its own state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel.hpp"

namespace quarlock::io_detail {

// What an attempt came to: a run (with its format result), or no run at all, nothing read or
// written, because the threads or their memory could not be had. Only then may the caller run
// the format on one thread instead.
struct attempt {
    enum class outcome { ran, not_started };
    outcome how;
    int result;
};

// Whether a run of this mode, direction and length hint is worth threads on this machine, into
// a sink whose writes cost nothing (free_sink) or not; decided once per run, before anything is
// read.
bool pipeline_pays(pipeline_mode mode, bool encrypt, std::uint64_t length_hint, bool free_sink);

// An input that can be read at any offset: a regular file of a known length. read_at reads up to
// max bytes at offset (from where the run starts): the count, 0 at the end, -1 on an error.
struct positional_source {
    std::ptrdiff_t (*read_at)(void* context, std::uint8_t* dst, std::size_t max,
                              std::uint64_t offset);
    void* context;
    std::uint64_t length;
};

// The data bytes of a full slot of a file of known length.
inline constexpr std::size_t large_slot_bytes = detail::chunk_bytes / 2;

// Whether decrypting an input of this length read at its own offsets into a sink whose writes
// cost nothing is worth a second thread here.
bool planned_decryption_pays(std::uint64_t length);

// Decrypts with two threads that each read and decipher every other slot of the input at its
// own offsets, the calling thread writing the slots in order; not_started (nothing read) when
// the second thread cannot start or the input is too short for whole blocks.
attempt run_planned_decryption(const positional_source& input, const byte_sink& output,
                               const cipher_context& ctx);

attempt run_pipeline(bool encrypt, const byte_source& input, const byte_sink& output,
                     const std::uint8_t* iv, const cipher_context& ctx);

}  // namespace quarlock::io_detail
