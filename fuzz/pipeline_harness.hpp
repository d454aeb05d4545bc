// What the two pipeline fuzz targets share: the plain bytes and schedules a fuzz input seeds, one
// run of either direction over a memory source, and the comparisons with one thread. Each target
// keeps what differs: how its input chooses the length, and the source it reads from.
#pragma once

#include <cstdlib>
#include <utility>

#include "fuzz/memory_stream.hpp"

namespace quarlock::fuzz {

// The plain bytes and both schedules of one fuzz input, whose first `header` bytes are the
// target's choices: its first byte chooses the key size, the bytes after the header are the key
// and are repeated to fill `length`, each mixed with its position >> shift so that a short seed
// does not repeat slot after slot.
struct pipeline_case {
    std::vector<std::uint8_t> plain;
    cipher_context enc, dec;

    pipeline_case(const std::uint8_t* data, std::size_t size, std::size_t header,
                  std::size_t length, unsigned shift)
        : plain(length) {
        const unsigned key_length = 16 + 8 * (data[0] % 3);
        std::uint8_t key[32] = {};
        for (unsigned i = 0; i < 32 && header + i < size; ++i) key[i] = data[header + i];
        const std::size_t seed = size - header;
        for (std::size_t i = 0; i < length; ++i)
            plain[i] =
                static_cast<std::uint8_t>((seed > 0 ? data[header + i % seed] : 0) ^ (i >> shift));
        expand_encrypt_key(key, key_length, enc);
        expand_decrypt_key(key, key_length, dec);
    }
};

struct channel_run {
    int result;
    std::vector<std::uint8_t> out;
};

inline channel_run run_channel(bool encrypt, memory_source source, const std::uint8_t* iv,
                               const cipher_context& ctx, pipeline_mode mode) {
    std::vector<std::uint8_t> out;
    const int result = encrypt ? encrypt_channel(source_of(source), sink_of(out), iv, ctx, mode)
                               : decrypt_channel(source_of(source), sink_of(out), ctx, mode);
    return {result, std::move(out)};
}

// The pipeline's promises, with run(encrypt, input, context, mode) giving a run's output: both
// directions give what one thread gives, and the round trip the plain bytes.
template <class Run>
void check_against_one_thread(const pipeline_case& c, Run run) {
    const std::vector<std::uint8_t> file = run(true, c.plain, c.enc, pipeline_mode::always);
    if (file != run(true, c.plain, c.enc, pipeline_mode::never)) std::abort();
    if (run(false, file, c.dec, pipeline_mode::always) != c.plain) std::abort();
    // Decryption of bytes that were never a file: the pipeline agrees with one thread.
    if (run(false, c.plain, c.dec, pipeline_mode::always) !=
        run(false, c.plain, c.dec, pipeline_mode::never))
        std::abort();
}

}  // namespace quarlock::fuzz
