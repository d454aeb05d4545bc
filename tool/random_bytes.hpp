// The IV generator: two 16-bit multiply-with-carry generators, seeded once per process from the
// operating system's random source; only where that gives nothing, from the cycle counter mixed
// with the clocks, the process id and a stack address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarlock {

// Writes len bytes; the first call in the process seeds the generator.
void fill_random_bytes(std::uint8_t* buf, std::size_t len);

// Restarts the generator from the given state words, as the first call would from its 64-bit
// seed (low half to a0, high half to a1); later calls do not seed again.
void seed_random_bytes(std::uint32_t a0_seed, std::uint32_t a1_seed);

// The seed where the operating system gives no randomness: the values that differ from run to
// run (the cycle counter, the clocks, the process id, a stack address), mixed into both halves.
std::uint64_t mix_fallback_seed(std::span<const std::uint64_t> inputs);

}  // namespace quarlock
