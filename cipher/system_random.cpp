// The library's one place that asks the operating system for randomness.
#include "quarlock/internal/system_random.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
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

}  // namespace quarlock
