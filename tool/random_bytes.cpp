#include "tool/random_bytes.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "quarlock/internal/system_random.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace quarlock {
namespace {

// Process-wide state, never reset; the program is single-threaded.
bool first_call = true;
std::uint32_t a0 = 0, a1 = 0;
std::uint32_t output_word = 0;
unsigned byte_cursor = 4;  // 4: the output word is used up

std::uint32_t step0(std::uint32_t a) { return 36969 * (a & 0xffff) + (a >> 16); }
std::uint32_t step1(std::uint32_t a) { return 18000 * (a & 0xffff) + (a >> 16); }

std::uint64_t read_cycle_counter() {
#if defined(__x86_64__) || defined(__i386__)
    // CPUID on both sides keeps the read from moving past neighbouring instructions.
    unsigned eax, ebx, ecx, edx;
    __cpuid(0, eax, ebx, ecx, edx);
    const std::uint64_t tsc = __rdtsc();
    __cpuid(0, eax, ebx, ecx, edx);
    return tsc;
#else
    return static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
}

// Only where the operating system gives no randomness at all: the cycle counter alone has
// halves that stay constant for seconds, so every value that differs between runs (clocks, the
// process id, where the stack landed) is folded into both state words, each word crossing into
// the other after the generator's own steps.
std::uint64_t fallback_seed() {
    const unsigned char here = 0;
    const auto mono =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto real =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const std::uint64_t inputs[] = {
        read_cycle_counter(), mono, real, static_cast<std::uint64_t>(getpid()),
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here))};
    std::uint32_t s0 = 0x9e3779b9, s1 = 0x7f4a7c15;
    for (const std::uint64_t v : inputs) {
        s0 ^= static_cast<std::uint32_t>(v);
        s1 ^= static_cast<std::uint32_t>(v >> 32);
        for (int round = 0; round < 4; ++round) {
            s0 = step0(s0);
            s1 = step1(s1);
            // Each generator only moves its own low half into its high half; the crossing spreads
            // every input bit over both words.
            s0 ^= s1 << 16 | s1 >> 16;
            s1 ^= s0;
        }
    }
    // A zero state word would stay zero for ever.
    if (s0 == 0) s0 = 0x9e3779b9;
    if (s1 == 0) s1 = 0x7f4a7c15;
    return static_cast<std::uint64_t>(s1) << 32 | s0;
}

std::uint64_t read_seed() {
    std::uint64_t seed = 0;
    if (system_random_bytes(&seed, sizeof seed)) return seed;
    return fallback_seed();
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
