// The list of backends, the only place that knows which exist on which processor family.
#include <atomic>
#include <cstring>

#include "cipher/backend.hpp"

namespace quarlock {

extern const backend ct64_backend, table_backend;
#if defined(QUARLOCK_X86_BACKENDS)
extern const backend vaes512_backend, vaes256_backend, aesni_backend, vperm_backend;
#endif
#if defined(QUARLOCK_ARMV8_BACKEND)
extern const backend armv8_backend;
#endif
#if defined(__aarch64__) || defined(__arm__)
extern const backend neon_backend;
#endif

namespace {

// Widest first, then the portable constant-time backend, which runs anywhere. The table backend
// comes last and is never the default: it runs only when selected by name.
constexpr const backend* registry[] = {
#if defined(QUARLOCK_X86_BACKENDS)
    &vaes512_backend, &vaes256_backend, &aesni_backend, &vperm_backend,
#endif
#if defined(QUARLOCK_ARMV8_BACKEND)
    &armv8_backend,
#endif
#if defined(__aarch64__) || defined(__arm__)
    &neon_backend,
#endif
    &ct64_backend,    &table_backend,
};

constinit std::atomic<const backend*> selected{nullptr};

}  // namespace

const backend& default_backend() {
    static const backend* const first = [] {
        for (const backend* b : registry)
            if (b->constant_time && b->supported()) return b;
        return &ct64_backend;
    }();
    return *first;
}

std::span<const backend* const> all_backends() { return registry; }

const backend& active_backend() {
    const backend* current = selected.load(std::memory_order_acquire);
    if (!current) {
        current = &default_backend();
        selected.store(current, std::memory_order_release);
    }
    return *current;
}

bool select_backend(const backend& chosen) {
    if (!chosen.supported()) return false;
    selected.store(&chosen, std::memory_order_release);
    return true;
}

const backend* find_backend(const char* name) {
    for (const backend* b : registry)
        if (std::strcmp(b->name, name) == 0) return b;
    return nullptr;
}

#if !defined(__x86_64__) && !defined(__i386__) && !defined(__aarch64__) && !defined(__arm__)
// Elsewhere the backends run in general-purpose registers only.
void clear_vector_registers() {}
#endif

}  // namespace quarlock
