// Backend selection from the processor's features, probed once.
#include <atomic>

#include "cipher/backend.hpp"

namespace quarlock {
namespace {

constinit std::atomic<int> selected{-1};

cipher_backend best_backend() {
    return cipher_backend::portable;
}

}  // namespace

const char* backend_name(cipher_backend backend) {
    switch (backend) {
        case cipher_backend::portable: return "portable";
        case cipher_backend::aesni: return "aesni";
        case cipher_backend::vaes256: return "vaes256";
        case cipher_backend::vaes512: return "vaes512";
    }
    return "unknown";
}

bool backend_supported(cipher_backend backend) { return backend == cipher_backend::portable; }

cipher_backend active_backend() {
    int current = selected.load(std::memory_order_relaxed);
    if (current < 0) {
        current = static_cast<int>(best_backend());
        selected.store(current, std::memory_order_relaxed);
    }
    return static_cast<cipher_backend>(current);
}

bool select_backend(cipher_backend backend) {
    if (!backend_supported(backend)) return false;
    selected.store(static_cast<int>(backend), std::memory_order_relaxed);
    return true;
}

}  // namespace quarlock
