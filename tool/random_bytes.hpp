// The IV generator: two 16-bit multiply-with-carry generators, seeded once per process from the
// operating system's random source; only where that gives nothing, from the core's unique bytes
// (the cycle counter mixed with the clocks, the process id, a stack address and a count).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlock {

// Writes len bytes; the first call in the process seeds the generator.
void fill_random_bytes(std::uint8_t* buf, std::size_t len);

// Restarts the generator from the given state words, as the first call would from its 64-bit
// seed (low half to a0, high half to a1); later calls do not seed again.
void seed_random_bytes(std::uint32_t a0_seed, std::uint32_t a1_seed);

}  // namespace quarlock
