// Preloaded into the program by the secrets tests. QUARLOCK_DENY names what fails: "getrandom"
// (ENOSYS, as under a seccomp filter or an old kernel), "getentropy" (ENOSYS) and "urandom" (no
// /dev/urandom, as in a bare chroot). QUARLOCK_EARLY_REPORT names a file that this library's
// constructor, which runs after the program's .preinit_array and before its own constructors,
// writes "dumpable=D core=C" to.
// Both names of each call are defined here, open and open64 alike: the 64-bit file interfaces,
// which would make the one an alias of the other, stay out of this file.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

bool denied(const char* what) {
    const char* list = getenv("QUARLOCK_DENY");
    return list != nullptr && strstr(list, what) != nullptr;
}

bool is_urandom(const char* path) {
    return path != nullptr && denied("urandom") && strcmp(path, "/dev/urandom") == 0;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

[[gnu::constructor]] void report_early_protection() {
    const char* path = getenv("QUARLOCK_EARLY_REPORT");
    if (path == nullptr) return;
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    FILE* f = fopen(path, "w");
    if (f == nullptr) return;
    fprintf(f, "dumpable=%d core=%llu\n", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
            static_cast<unsigned long long>(core.rlim_cur));
    fclose(f);
}

}  // namespace

extern "C" {

ssize_t getrandom(void* buf, size_t n, unsigned flags) {
    if (denied("getrandom")) {
        errno = ENOSYS;
        return -1;
    }
    return next<ssize_t (*)(void*, size_t, unsigned)>("getrandom")(buf, n, flags);
}

int getentropy(void* buf, size_t n) {
    if (denied("getentropy")) {
        errno = ENOSYS;
        return -1;
    }
    return next<int (*)(void*, size_t)>("getentropy")(buf, n);
}

#define QUARLOCK_OPEN_SHIM(name)                                               \
    int name(const char* path, int flags, ...) {                               \
        va_list args;                                                          \
        va_start(args, flags);                                                 \
        const mode_t mode = mode_of(flags, args);                              \
        va_end(args);                                                          \
        if (is_urandom(path)) {                                                \
            errno = ENOENT;                                                    \
            return -1;                                                         \
        }                                                                      \
        return next<int (*)(const char*, int, ...)>(#name)(path, flags, mode); \
    }
QUARLOCK_OPEN_SHIM(open)
QUARLOCK_OPEN_SHIM(open64)

#define QUARLOCK_OPENAT_SHIM(name)                                                       \
    int name(int dir, const char* path, int flags, ...) {                                \
        va_list args;                                                                    \
        va_start(args, flags);                                                           \
        const mode_t mode = mode_of(flags, args);                                        \
        va_end(args);                                                                    \
        if (is_urandom(path)) {                                                          \
            errno = ENOENT;                                                              \
            return -1;                                                                   \
        }                                                                                \
        return next<int (*)(int, const char*, int, ...)>(#name)(dir, path, flags, mode); \
    }
QUARLOCK_OPENAT_SHIM(openat)
QUARLOCK_OPENAT_SHIM(openat64)

}  // extern "C"
