// The pipeline. Encrypting, a reader thread fills slots, the calling thread ciphers them in
// place, a writer thread drains them; decrypting, the calling thread reads and deciphers each
// slot and a writer thread drains them. Each call is one attempt with its own state.
#pragma once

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

attempt run_pipeline(bool encrypt, const byte_source& input, const byte_sink& output,
                     const std::uint8_t* iv, const cipher_context& ctx);

}  // namespace quarlock::io_detail
