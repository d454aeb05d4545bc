// Which implementation runs the public cipher functions. Chosen once from the CPU's features;
// tests and benchmarks may force one. The product itself never calls select_backend.
#pragma once

namespace quarlock {

enum class cipher_backend { portable, aesni, vaes256, vaes512 };

inline constexpr cipher_backend all_backends[] = {cipher_backend::portable, cipher_backend::aesni,
                                                  cipher_backend::vaes256, cipher_backend::vaes512};

const char* backend_name(cipher_backend backend);

// Whether this processor and operating system can run the backend.
bool backend_supported(cipher_backend backend);

// The backend in use: the best supported one unless select_backend chose another.
cipher_backend active_backend();

// Returns false, changing nothing, when the backend is not supported.
bool select_backend(cipher_backend backend);

}  // namespace quarlock
