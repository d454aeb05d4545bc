// The library's one place that asks the operating system for randomness, with the fallback for
// values that must only be unique.
#include "quarlock/internal/system_random.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#if QUARLOCK_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace quarlock {

#if defined(_WIN32)
// Windows: the system's preferred generator, which needs no provider to be opened first.
bool system_random_bytes(void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ULONG part = n < 0x40000000 ? static_cast<ULONG>(n) : 0x40000000;
        if (BCryptGenRandom(nullptr, p, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
        p += part;
        n -= part;
    }
    return true;
}
#else
namespace {

#if QUARLOCK_HAVE_GETRANDOM
bool from_getrandom(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = getrandom(p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        // ENOSYS (an old kernel, a seccomp filter), EPERM and the like: try the next source.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}
#endif

#if QUARLOCK_HAVE_GETENTROPY
bool from_getentropy(std::uint8_t* p, std::size_t n) {
    // getentropy gives at most 256 bytes a call.
    while (n > 0) {
        const std::size_t part = n < 256 ? n : 256;
        if (getentropy(p, part) != 0) return false;
        p += part;
        n -= part;
    }
    return true;
}
#endif

bool from_urandom(std::uint8_t* p, std::size_t n) {
    int fd;
    do fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool whole = true;
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            whole = false;
            break;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    close(fd);
    return whole;
}

}  // namespace

bool system_random_bytes(void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
#if QUARLOCK_HAVE_GETRANDOM
    if (from_getrandom(p, n)) return true;
#endif
#if QUARLOCK_HAVE_GETENTROPY
    if (from_getentropy(p, n)) return true;
#endif
    return from_urandom(p, n);
}
#endif

namespace {

std::uint64_t process_id() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(getpid());
#endif
}

std::uint64_t cycle_counter() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
}

// splitmix64's finaliser: a bijection, so distinct inputs stay distinct, with every input bit
// reaching every output bit.
std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

constinit std::atomic<std::uint64_t> calls{0};

}  // namespace

void unique_bytes(void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    const unsigned char here = 0;
    const std::uint64_t inputs[] = {
        process_id(),
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        cycle_counter(), static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&here))};
    // The count goes in first and every later step is a bijection of the state, so two calls
    // that read the same clocks still differ.
    std::uint64_t state = calls.fetch_add(1, std::memory_order_relaxed);
    for (const std::uint64_t v : inputs) state = mix(state ^ v);
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) word = mix(state += 0x9e3779b97f4a7c15u);
        p[i] = static_cast<std::uint8_t>(word >> (8 * (i % 8)));
    }
}

bool random_or_unique_bytes(void* out, std::size_t n) {
    if (system_random_bytes(out, n)) return true;
    unique_bytes(out, n);
    return false;
}

}  // namespace quarlock
