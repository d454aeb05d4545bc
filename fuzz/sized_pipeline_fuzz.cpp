// The pipeline on an input of known length, as from a regular file: its large slots and batched
// hand-offs, with lengths across many slots and around the ring's wrap, and sometimes a length
// that is wrong (the file grows or shrinks while it is read). The fuzz input is a seed: its
// first four bytes choose the key size, the length and the error, the rest is repeated to fill
// the input. Both directions must give what one thread gives, and the round trip the plain bytes.
#include <utility>

#include "fuzz/pipeline_harness.hpp"

namespace {

using namespace quarlock;

std::vector<std::uint8_t> run(bool encrypt, const std::vector<std::uint8_t>& in,
                              std::int64_t length_error, const cipher_context& ctx,
                              pipeline_mode mode) {
    fuzz::memory_source source{in.data(), in.size()};
    source.length_error = length_error;
    const std::uint8_t iv[16] = {0x5d, static_cast<std::uint8_t>(in.size() >> 12), 9};
    fuzz::channel_run r = fuzz::run_channel(encrypt, source, iv, ctx, mode);
    if (r.result != format_ok) std::abort();
    return std::move(r.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // From two large slots (the least that takes the sized path) to past the ring's eight.
    constexpr std::size_t large_slot = 2 * detail::chunk_bytes;
    const std::size_t length =
        large_slot + (std::size_t{data[1]} << 14) + data[2] * 16u + (data[0] >> 4);
    // Mostly the true length; else off by up to half a slot either way, never below a slot.
    std::int64_t error = 0;
    if (data[0] & 8) error = (std::int64_t{data[3]} - 128) * 1031;
    if (static_cast<std::int64_t>(length) + error < static_cast<std::int64_t>(large_slot))
        error = static_cast<std::int64_t>(large_slot) - static_cast<std::int64_t>(length);
    fuzz::check_against_one_thread(
        fuzz::pipeline_case(data, size, 4, length, 9),
        [error](bool encrypt, const std::vector<std::uint8_t>& in, const cipher_context& ctx,
                pipeline_mode mode) { return run(encrypt, in, error, ctx, mode); });
    return 0;
}
