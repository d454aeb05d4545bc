// The library's one source of random bytes, for IVs and for the values that must differ from
// call to call and run to run (the IV generator's seed, temporary names).
#pragma once

#include <cstddef>

namespace quarlock {

// Fills n bytes from the kernel's random source: getrandom, then getentropy, then a read of
// /dev/urandom (BCryptGenRandom on Windows). Returns false, with out's contents unspecified, when
// every one fails.
bool system_random_bytes(void* out, std::size_t n);

// Fills n bytes from system_random_bytes or, where the system gives nothing, from what differs
// between calls and runs anyway: a count of this process's calls, the process id, the clocks,
// the cycle counter and a stack address, through a bijective mix. Never fails; returns whether
// the bytes are the system's. The fallback's bytes are unique, not secret: use it for values
// that must not repeat, never for a key or for an IV the caller cannot make otherwise.
bool random_or_unique_bytes(void* out, std::size_t n);

// The fallback alone.
void unique_bytes(void* out, std::size_t n);

}  // namespace quarlock
