// Failures no real file system gives on demand, for tests of the built program (LD_PRELOAD).
// Each variable names the errno the call fails with; unset, the call is passed through.
//   QUARLOCK_FAULT_TEMPORARY  creating a file: O_TMPFILE or O_CREAT|O_EXCL
//   QUARLOCK_FAULT_TMPFILE    O_TMPFILE only (a file system without nameless files)
//   QUARLOCK_FAULT_FSYNC      fsync of a regular file
//   QUARLOCK_FAULT_DIR_FSYNC  fsync of a directory
//   QUARLOCK_FAULT_CLOSE      close of a regular file open for writing (the descriptor is closed)
//   QUARLOCK_FAULT_GETRANDOM  getrandom
// QUARLOCK_STOP_AT=renameat (or linkat) stops the process (SIGSTOP) just before that call, so
// that a test can kill it exactly there.
// Both names of each call are defined here, open and open64 alike: the 64-bit file interfaces,
// which would make the one an alias of the other, stay out of this file.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

int fault(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : 0;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_file(int fd, bool directory) {
    struct stat st;
    return fstat(fd, &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

int creation_fault(int flags) {
#ifdef O_TMPFILE
    const bool nameless = (flags & O_TMPFILE) == O_TMPFILE;
#else
    const bool nameless = false;
#endif
    if (nameless && fault("QUARLOCK_FAULT_TMPFILE")) return fault("QUARLOCK_FAULT_TMPFILE");
    if (nameless || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        return fault("QUARLOCK_FAULT_TEMPORARY");
    return 0;
}

using openat_fn = int (*)(int, const char*, int, ...);

int shim_openat(const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
    if (const int e = creation_fault(flags)) {
        errno = e;
        return -1;
    }
    static const openat_fn real = next<openat_fn>(symbol);
    return real(dirfd, path, flags, mode);
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    return shim_openat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    return shim_openat("openat64", dirfd, path, flags, mode);
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    const int file = fault("QUARLOCK_FAULT_FSYNC"), directory = fault("QUARLOCK_FAULT_DIR_FSYNC");
    if ((file && is_file(fd, false)) || (directory && is_file(fd, true))) {
        errno = file && is_file(fd, false) ? file : directory;
        return -1;
    }
    return real(fd);
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    const int e = fault("QUARLOCK_FAULT_CLOSE");
    const int flags = e ? fcntl(fd, F_GETFL) : -1;
    const bool target = e && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && is_file(fd, false);
    const int result = real(fd);
    if (target) {
        errno = e;
        return -1;
    }
    return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    if (const char* at = std::getenv("QUARLOCK_STOP_AT"); at && std::strcmp(at, "renameat") == 0)
        raise(SIGSTOP);
    return real(from_dir, from, to_dir, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (const char* at = std::getenv("QUARLOCK_STOP_AT"); at && std::strcmp(at, "linkat") == 0)
        raise(SIGSTOP);
    return real(from_dir, from, to_dir, to, flags);
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    static const auto real = next<ssize_t (*)(void*, size_t, unsigned int)>("getrandom");
    if (const int e = fault("QUARLOCK_FAULT_GETRANDOM")) {
        errno = e;
        return -1;
    }
    return real(buffer, length, flags);
}

}  // extern "C"
