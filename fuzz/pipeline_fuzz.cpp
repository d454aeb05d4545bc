// The pipeline against one thread: inputs of unknown length (as from a pipe), the pipeline forced
// on, and lengths over many slots. The fuzz input is a seed: its first two bytes choose the key
// size and the length (up to about 2 MiB, so that slot boundaries and the held-back block move
// across slots), the rest is repeated to fill it. Both directions must give what one thread
// gives, and the round trip the plain bytes.
#include <utility>

#include "fuzz/pipeline_harness.hpp"

namespace {

using namespace quarlock;

std::vector<std::uint8_t> run(bool encrypt, const std::vector<std::uint8_t>& in,
                              const cipher_context& ctx, pipeline_mode mode) {
    fuzz::memory_source source{in.data(), in.size()};
    source.length_known = false;
    const std::uint8_t iv[16] = {0xa7, static_cast<std::uint8_t>(in.size()), 3};
    fuzz::channel_run r = fuzz::run_channel(encrypt, source, iv, ctx, mode);
    if (r.result != format_ok &&
        !(r.result == format_input_too_short && !encrypt && in.size() < 16))
        std::abort();
    return std::move(r.out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t length = (std::size_t{data[1]} << 13) + data[2] * 37u;
    fuzz::check_against_one_thread(fuzz::pipeline_case(data, size, 3, length, 8), run);
    return 0;
}
