// decrypt_stream over arbitrary bytes: never a crash; the output is 16 bytes shorter than the
// input, or nothing with result_input_too_short under 16 bytes. The first byte picks the key size.
#include <cstdlib>

#include "fuzz/memory_stream.hpp"
#include "tool/results.hpp"
#include "tool/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarlock;
    const unsigned key_length = size == 0 ? 16 : 16 + 8 * (data[0] % 3);
    std::uint8_t key[32];
    for (unsigned i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
    cipher_context ctx;
    expand_decrypt_key(key, key_length, ctx);

    fuzz::memory_source source{data, size};
    std::vector<std::uint8_t> out;
    std::FILE* in = fuzz::open_source(source);
    std::FILE* sink = fuzz::open_sink(out);
    const int result = decrypt_stream(in, sink, ctx);
    std::fclose(sink);
    std::fclose(in);
    if (size < 16) {
        if (result != result_input_too_short || !out.empty()) std::abort();
    } else if (result != 0 || out.size() != size - 16) {
        std::abort();
    }
    return 0;
}
