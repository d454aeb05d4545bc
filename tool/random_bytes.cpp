#include "tool/random_bytes.hpp"

#include "quarlock/internal/system_random.hpp"

namespace quarlock {
namespace {

// Process-wide state, never reset; the program is single-threaded.
bool first_call = true;
std::uint32_t a0 = 0, a1 = 0;
std::uint32_t output_word = 0;
unsigned byte_cursor = 4;  // 4: the output word is used up

std::uint32_t step0(std::uint32_t a) { return 36969 * (a & 0xffff) + (a >> 16); }
std::uint32_t step1(std::uint32_t a) { return 18000 * (a & 0xffff) + (a >> 16); }

// The system's random bytes or, where it gives none, the core's unique ones, which still differ
// from run to run (random_or_unique_bytes). A zero state word would stay zero for ever.
std::uint64_t read_seed() {
    std::uint64_t seed = 0;
    static_cast<void>(random_or_unique_bytes(&seed, sizeof seed));
    if (static_cast<std::uint32_t>(seed) == 0) seed |= 0x9e3779b9u;
    if (seed >> 32 == 0) seed |= std::uint64_t{0x7f4a7c15u} << 32;
    return seed;
}

}  // namespace

void seed_random_bytes(std::uint32_t a0_seed, std::uint32_t a1_seed) {
    first_call = false;
    a0 = a0_seed;
    a1 = a1_seed;
    output_word = 0;
    byte_cursor = 4;
}

void fill_random_bytes(std::uint8_t* buf, std::size_t len) {
    if (first_call) {
        const std::uint64_t seed = read_seed();
        seed_random_bytes(static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32));
    }
    for (std::size_t i = 0; i < len; ++i) {
        if (byte_cursor == 4) {
            a0 = step0(a0);
            a1 = step1(a1);
            output_word = (a0 << 16) + a1;
            byte_cursor = 0;
        }
        buf[i] = static_cast<std::uint8_t>(output_word >> (8 * byte_cursor));
        ++byte_cursor;
    }
}

}  // namespace quarlock
