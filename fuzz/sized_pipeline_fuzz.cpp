// The pipeline on an input of known length, as from a regular file: its large slots and batched
// hand-offs, with lengths across many slots and around the ring's wrap, and sometimes a length
// that is wrong (the file grows or shrinks while it is read). The fuzz input is a seed: its
// first four bytes choose the key size, the length and the error, the rest is repeated to fill
// the input. Both directions must give what one thread gives, and the round trip the plain bytes.
#include <cstdlib>

#include "fuzz/memory_stream.hpp"

namespace {

using namespace quarlock;

std::vector<std::uint8_t> run(bool encrypt, const std::vector<std::uint8_t>& in,
                              std::int64_t length_error, const cipher_context& ctx,
                              pipeline_mode mode) {
    fuzz::memory_source source{in.data(), in.size()};
    source.length_error = length_error;
    std::vector<std::uint8_t> out;
    const std::uint8_t iv[16] = {0x5d, static_cast<std::uint8_t>(in.size() >> 12), 9};
    const int result =
        encrypt ? encrypt_channel(fuzz::source_of(source), fuzz::sink_of(out), iv, ctx, mode)
                : decrypt_channel(fuzz::source_of(source), fuzz::sink_of(out), ctx, mode);
    if (result != format_ok) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const unsigned key_length = 16 + 8 * (data[0] % 3);
    // From two large slots (the least that takes the sized path) to past the ring's eight.
    constexpr std::size_t large_slot = 2 * detail::chunk_bytes;
    const std::size_t length =
        large_slot + (std::size_t{data[1]} << 14) + data[2] * 16u + (data[0] >> 4);
    // Mostly the true length; else off by up to half a slot either way, never below a slot.
    std::int64_t error = 0;
    if (data[0] & 8) error = (std::int64_t{data[3]} - 128) * 1031;
    if (static_cast<std::int64_t>(length) + error < static_cast<std::int64_t>(large_slot))
        error = static_cast<std::int64_t>(large_slot) - static_cast<std::int64_t>(length);
    std::uint8_t key[32] = {};
    for (unsigned i = 0; i < 32 && 4 + i < size; ++i) key[i] = data[4 + i];
    std::vector<std::uint8_t> plain(length);
    const std::size_t seed = size - 4;
    for (std::size_t i = 0; i < length; ++i)
        plain[i] = static_cast<std::uint8_t>((seed > 0 ? data[4 + i % seed] : 0) ^ (i >> 9));

    cipher_context enc, dec;
    expand_encrypt_key(key, key_length, enc);
    expand_decrypt_key(key, key_length, dec);
    const std::vector<std::uint8_t> file = run(true, plain, error, enc, pipeline_mode::always);
    if (file != run(true, plain, error, enc, pipeline_mode::never)) std::abort();
    if (run(false, file, error, dec, pipeline_mode::always) != plain) std::abort();
    // Decryption of bytes that were never a file: the pipeline agrees with one thread.
    if (run(false, plain, error, dec, pipeline_mode::always) !=
        run(false, plain, error, dec, pipeline_mode::never))
        std::abort();
    return 0;
}
