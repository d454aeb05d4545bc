// Random bytes from the operating system, for IVs and other values that must not be guessed.
#pragma once

#include <cstddef>

namespace quarlock {

// Fills n bytes from the kernel's random source: getrandom, then getentropy, then a read of
// /dev/urandom. Returns false, with out's contents unspecified, when every one fails.
bool system_random_bytes(void* out, std::size_t n);

}  // namespace quarlock
