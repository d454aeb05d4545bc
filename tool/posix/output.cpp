// The output's steps on POSIX (output.hpp): descriptors relative to the final name's directory,
// nameless temporaries where the system has them, metadata carried over by the calls the system
// offers, and the state the signal handler needs to undo a run cut short.
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if QUARLOCK_HAVE_LINUX_XATTR
#include <sys/xattr.h>
#endif
#if QUARLOCK_HAVE_LINUX_FS_FLAGS
#include <linux/fs.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarlock/internal/system_random.hpp"
#include "quarlock/internal/wipe.hpp"
#include "quarlock/io.hpp"
#include "tool/interrupt.hpp"
#include "tool/output.hpp"
#include "tool/posix/files.hpp"

namespace quarlock::platform {
namespace {

// The final name and, once it has one, the temporary's name, both within the output's directory.
char final_base[NAME_MAX + 1];
char temporary_base[NAME_MAX + 1];
// For the interrupt path: the directory and whether temporary_base names a file to remove.
volatile sig_atomic_t temporary_directory = -1;
volatile sig_atomic_t temporary_named = 0;
volatile sig_atomic_t temporary_fd = -1;  // a named temporary's descriptor while open
// For the interrupt path: a file created in place (where no temporary can serve), to remove or,
// where it cannot be removed, to empty.
volatile sig_atomic_t created_fd = -1;
// For the interrupt path: descriptor 1's regular file, as the output, and its size at the start.
off_t standard_output_size = 0;
volatile sig_atomic_t standard_output_restore = 0;
// A new file's mode: the input's read and write bits.
mode_t new_file_mode = 0600;

void restore_standard_output_now() {
    // Nothing is left to do about a file that cannot be cut back.
    if (standard_output_restore) {
        // The writer thread first: a write after the cut would put the bytes back (or, past the
        // end, make a sparse file). Writes to a regular file end within moments.
        static_cast<void>(stop_writes(10000));
        const int cut = ftruncate(1, standard_output_size);
        static_cast<void>(cut);
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool copy_text(char* dst, std::size_t size, const char* src) {
    const std::size_t n = std::strlen(src);
    if (n >= size) return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// A path's directory part and last component: "." for a name without one, "/" for a name at the
// root. False for a name that ends in a slash or is too long for a component.
bool split_path(const char* path, char (&directory)[PATH_MAX], char (&name)[NAME_MAX + 1]) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        std::memcpy(directory, ".", 2);
        return copy_text(name, sizeof name, path);
    }
    if (!copy_text(name, sizeof name, slash + 1) || name[0] == '\0') return false;
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof directory) return false;
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    return true;
}

// A directory, relative to at, opened for reading where the process may (so that it can be
// synced), else where the platform allows, without read permission.
int open_directory_at(int at, const char* directory, bool& syncable) {
    syncable = true;
    const int fd = openat(at, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if QUARLOCK_HAVE_O_PATH
    if (fd < 0 && errno == EACCES) {
        syncable = false;
        return openat(at, directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
#endif
    return fd;
}

// Follows symbolic links in the last component, so that a link's target is what gets replaced
// or created. Each link is read and followed from its own directory's descriptor, so the path the
// links make may be of any length. Returns the descriptor of the directory the final name lives
// in, with the name in name, or -1.
int resolve_final(const char* path, char (&name)[NAME_MAX + 1], bool& syncable) {
    char directory[PATH_MAX];
    if (!split_path(path, directory, name)) return -1;
    int at = open_directory_at(AT_FDCWD, directory, syncable);
    for (int hops = 0; at >= 0 && hops < 40; ++hops) {
        struct stat ls;
        if (fstatat(at, name, &ls, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(ls.st_mode)) break;
        char link[PATH_MAX];
        const ssize_t n = readlinkat(at, name, link, sizeof link - 1);
        int next = -1;
        if (n > 0) {
            link[n] = '\0';
            if (split_path(link, directory, name))
                next = open_directory_at(link[0] == '/' ? AT_FDCWD : at, directory, syncable);
        }
        close(at);
        at = next;
    }
    return at;
}

// Bytes for a temporary's name, from the one random source. Every call gives a different name
// within the run, even where the system has no randomness to give (its unique fallback), so that
// stale files of earlier runs are stepped over.
void temporary_name_bytes(std::uint8_t (&r)[8]) {
    static_cast<void>(random_or_unique_bytes(r, sizeof r));
}

// Makes a name for the temporary that no other run uses.
void make_temporary_name() {
    std::uint8_t r[8];
    temporary_name_bytes(r);
    static const char digits[] = "0123456789abcdef";
    char suffix[2 * sizeof r + 1];
    for (std::size_t i = 0; i < sizeof r; ++i) {
        suffix[2 * i] = digits[r[i] >> 4];
        suffix[2 * i + 1] = digits[r[i] & 15];
    }
    suffix[2 * sizeof r] = '\0';
    // A name too long for the directory falls back to the suffix alone.
    const int length =
        std::snprintf(temporary_base, sizeof temporary_base, ".%s.%s.tmp", final_base, suffix);
    if (length < 0 || length >= static_cast<int>(sizeof temporary_base))
        static_cast<void>(
            std::snprintf(temporary_base, sizeof temporary_base, ".quarlock.%s.tmp", suffix));
}

// Creates a named temporary with the given mode (which the umask or a default ACL shapes).
int create_named_temporary(int directory, mode_t mode) {
    for (int tries = 0; tries < 100; ++tries) {
        make_temporary_name();
        temporary_named = 1;
        const int fd = openat(directory, temporary_base,
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
        if (fd >= 0) return fd;
        temporary_named = 0;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// A temporary in the directory: nameless where the file system can, else named. Returns the
// descriptor, or -1 with errno saying why none could be made.
int make_temporary(int directory, mode_t mode, bool may_name, output_kind& kind) {
#if QUARLOCK_HAVE_O_TMPFILE
    const int fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
        kind = output_kind::temporary;
        return fd;
    }
    // Only a file system without nameless files sends us to a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
    if (!may_name) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int named = create_named_temporary(directory, mode);
    if (named >= 0) kind = output_kind::named_temporary;
    temporary_fd = named;
    return named;
}

#if QUARLOCK_HAVE_O_TMPFILE
// Gives a nameless file a name in the directory; false with errno (EEXIST: the name is taken).
bool link_descriptor(int fd, int directory, const char* name) {
#if QUARLOCK_HAVE_PROC_SELF_FD
    char self[64];
    if (std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd) < 0) return false;
    if (linkat(AT_FDCWD, self, directory, name, AT_SYMLINK_FOLLOW) == 0) return true;
#else
    errno = ENOENT;
#endif
    // Without /proc, linking by descriptor needs a privilege that may be there.
    if (errno == EEXIST) return false;
    return linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0;
}

// Gives a nameless temporary a name of its own in the directory, for the rename.
bool name_temporary(int fd, int directory) {
    for (int tries = 0; tries < 100; ++tries) {
        make_temporary_name();
        temporary_named = 1;
        if (link_descriptor(fd, directory, temporary_base)) return true;
        temporary_named = 0;
        if (errno != EEXIST) return false;
    }
    return false;
}
#endif

// A named temporary that cannot be removed (an append-only directory, a file system that refuses)
// keeps no byte of the output: it is emptied and synced. Async-signal-safe.
void empty_named_temporary(int directory) {
    int fd = openat(directory, temporary_base, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    // It has the old file's mode, which may not let its owner write it; it is ours to empty.
    if (fd < 0 && errno == EACCES && fchmodat(directory, temporary_base, 0600, 0) == 0)
        fd = openat(directory, temporary_base, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return;
    if (ftruncate(fd, 0) == 0) static_cast<void>(fsync(fd));
    close(fd);
}

void drop_named_temporary(int directory) {
    if (temporary_named && unlinkat(directory, temporary_base, 0) != 0 && errno != ENOENT)
        empty_named_temporary(directory);
    temporary_named = 0;
}

// Whether the directory refuses to rename or remove its entries: append-only (chattr +a), where
// no temporary could ever be put in place or removed, and so none is made.
bool directory_append_only(int directory) {
#if defined(FS_IOC_GETFLAGS) && defined(FS_APPEND_FL)
    int flags = 0;
    return ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
#else
    static_cast<void>(directory);
    return false;
#endif
}

// A named temporary is renamed once to a name of its own as a trial: a file system that refuses
// renames (a FUSE mount that denies them) says so now, before anything is written, and the
// output is then written as cp would write it. True when the rename worked.
bool rename_works(int directory) {
    char before[sizeof temporary_base];
    std::memcpy(before, temporary_base, sizeof before);
    for (int tries = 0; tries < 100; ++tries) {
        make_temporary_name();
        if (renameat(directory, before, directory, temporary_base) == 0) return true;
        if (errno != EEXIST) break;
    }
    std::memcpy(temporary_base, before, sizeof before);
    return false;
}

#if QUARLOCK_HAVE_LINUX_XATTR
// Names in a listxattr buffer.
template <typename F>
void each_name(const std::string& list, F f) {
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = list.find('\0', at);
        if (end == std::string::npos || end == at) break;
        f(list.substr(at, end - at));
        at = end + 1;
    }
}

bool read_names(const char* path, int fd, std::string& list) {
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t n = path ? listxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
        if (n < 0) return errno == ENOTSUP;  // no attributes on this file system
        list.resize(static_cast<std::size_t>(n));
        const ssize_t m = path ? listxattr(path, list.data(), list.size())
                               : flistxattr(fd, list.data(), list.size());
        if (m >= 0) {
            list.resize(static_cast<std::size_t>(m));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

bool read_value(const char* path, int fd, const std::string& name, std::string& value) {
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t n = path ? getxattr(path, name.c_str(), nullptr, 0)
                               : fgetxattr(fd, name.c_str(), nullptr, 0);
        if (n < 0) return false;
        value.resize(static_cast<std::size_t>(n));
        const ssize_t m = path ? getxattr(path, name.c_str(), value.data(), value.size())
                               : fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (m >= 0) {
            value.resize(static_cast<std::size_t>(m));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

// The temporary gets exactly the old file's extended attributes (the ACL among them): each one
// copied, and any it got from the directory (a default ACL) removed.
bool copy_attributes(const char* path, int fd) {
    std::string source, own;
    if (!read_names(path, -1, source) || !read_names(nullptr, fd, own)) return false;
    bool ok = true;
    // What the temporary got from the directory goes first, so that it takes no room the old
    // file's own attributes need.
    each_name(own, [&](const std::string& name) {
        if (!ok) return;
        std::string ignored;
        if (read_value(path, -1, name, ignored)) return;
        ok = fremovexattr(fd, name.c_str()) == 0;
    });
    each_name(source, [&](const std::string& name) {
        std::string value, existing;
        if (!ok || !read_value(path, -1, name, value)) {
            ok = false;
            return;
        }
        if (read_value(nullptr, fd, name, existing) && existing == value) return;
        ok = fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0;
    });
    return ok;
}
#else
// Without a way to read extended attributes there are none to carry.
bool copy_attributes(const char*, int) { return true; }
#endif

#if (defined(FS_IOC_GETFLAGS) && defined(FS_FL_USER_VISIBLE)) || \
    (defined(FS_IOC_FSGETXATTR) && defined(FS_IOC_FSSETXATTR))
// A file system (or an emulator's system-call layer: qemu-user lacks some 32-bit ioctls) that
// does not have the call at all keeps nothing of that kind to carry over.
bool unsupported_call(int error) {
    return error == ENOTTY || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}
#endif

#if defined(FS_IOC_GETFLAGS) && defined(FS_FL_USER_VISIBLE)
// File flags (chattr) the temporary must share with the old file.
bool copy_flags(const char* path, int fd) {
    const int old = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (old < 0) return errno != EACCES;  // unreadable: its flags cannot be known
    int want = 0, have = 0;
    const bool known = ioctl(old, FS_IOC_GETFLAGS, &want) == 0;
    const int get_error = errno;
    close(old);
    if (!known) return unsupported_call(get_error);
    if (ioctl(fd, FS_IOC_GETFLAGS, &have) != 0) have = 0;
#ifdef FS_NOCOW_FL
    // btrfs' no-copy-on-write (chattr +C) lies outside the visible set and holds only if given
    // while the file is empty, as the temporary still is when the run opens it.
    const int visible = FS_FL_USER_VISIBLE | FS_NOCOW_FL;
#else
    const int visible = FS_FL_USER_VISIBLE;
#endif
    if ((want & visible) == (have & visible)) return true;
    // Flags that would stop the run writing the temporary cannot be given to it first.
    if (want & (FS_IMMUTABLE_FL | FS_APPEND_FL)) return false;
    int set = (have & ~visible) | (want & visible);
    if (ioctl(fd, FS_IOC_SETFLAGS, &set) != 0 || ioctl(fd, FS_IOC_GETFLAGS, &have) != 0)
        return false;
    return (want & visible) == (have & visible);
}
#else
bool copy_flags(const char*, int) { return true; }
#endif

#if defined(FS_IOC_FSGETXATTR) && defined(FS_IOC_FSSETXATTR)
// The project id (XFS, ext4 with project quotas) and the project-inherit flag, which quotas and
// backups go by, kept with the other file flags.
bool copy_project(const char* path, int fd) {
    const int old = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (old < 0) return errno != EACCES;
    struct fsxattr want {}, have {};
    const bool known = ioctl(old, FS_IOC_FSGETXATTR, &want) == 0;
    const int get_error = errno;
    close(old);
    if (!known) return unsupported_call(get_error);
    if (ioctl(fd, FS_IOC_FSGETXATTR, &have) != 0) return false;
    if (have.fsx_projid == want.fsx_projid) return true;
    have.fsx_projid = want.fsx_projid;
    if (ioctl(fd, FS_IOC_FSSETXATTR, &have) != 0 || ioctl(fd, FS_IOC_FSGETXATTR, &have) != 0)
        return false;
    return have.fsx_projid == want.fsx_projid;
}
#else
bool copy_project(const char*, int) { return true; }
#endif

// Gives the temporary what guards the old file: owner and group, extended attributes and ACL,
// file flags, mode. True only if all of it holds on the temporary afterwards.
bool carry_metadata(const char* path, const struct stat& old, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    if (!copy_attributes(path, fd) || !copy_flags(path, fd) || !copy_project(path, fd))
        return false;
    if (fchmod(fd, old.st_mode & 07777) != 0 || fstat(fd, &st) != 0) return false;
    // Some file systems accept a mode or an owner and keep another.
    return (st.st_mode & 07777) == (old.st_mode & 07777) && st.st_uid == old.st_uid &&
           st.st_gid == old.st_gid;
}

// Copies the complete temporary over the existing file, when the rename is refused in a way
// that writing in place is not. The file ends up whole, though not in one step.
bool copy_over_in_place(output_file& out) {
    const int directory = out.native.directory_fd;
    int from = openat(directory, temporary_base, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    // The temporary has the old file's mode, which may not let its owner read it; it is ours to
    // drop, so it may be made readable.
    if (from < 0 && errno == EACCES && fchmodat(directory, temporary_base, 0600, 0) == 0)
        from = openat(directory, temporary_base, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (from < 0) return false;
    const int to = open(out.native.path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    bool ok = to >= 0 && fstat(to, &st) == 0 && same_file(st, out.native.final_status);
    // Static, so that the interrupt path knows it and wipes it: it holds plain text.
    static char buffer[1 << 16];
    static const bool registered = wipe_on_interrupt(buffer, sizeof buffer);
    static_cast<void>(registered);
    off_t length = 0;
    while (ok) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
        length += n;
    }
    secure_wipe(buffer, sizeof buffer);
    ok = ok && ftruncate(to, length) == 0 && fsync(to) == 0;
    if (to >= 0) ok = close(to) == 0 && ok;
    close(from);
    return ok;
}

bool rename_refused_but_writable(int error) {
    return error == EBUSY || error == EPERM || error == EACCES || error == EXDEV;
}

void close_temporary(output_file& out) {
    // Closed first: FUSE keeps an open file's removal as a rename, which may be refused.
    if (out.fd >= 0) close(out.fd);
    out.fd = -1;
    temporary_fd = -1;
}

}  // namespace

outcome gather_output_facts(const char* path, const input_file& input,
                            const file_identity* key_file, output_facts& f, output_file& out,
                            output_kind& temporary_kind) {
    out.native.path = path;
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (!exists && errno != ENOENT) return outcome::output_unopened;
    if (exists) {
        f.what = S_ISREG(st.st_mode)   ? path_holds::regular
                 : S_ISDIR(st.st_mode) ? path_holds::directory
                                       : path_holds::other;
        out.identity = identity_of(st);
        f.is_input = same_file(out.identity, input.identity);
        f.is_key_file = key_file && same_file(out.identity, *key_file);
        struct stat standard_output;
        f.is_standard_output = fstat(1, &standard_output) == 0 && same_file(st, standard_output);
        // As the effective user, so root keeps its override.
        f.writable = faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
        f.other_links = st.st_nlink > 1;
        out.native.final_status = st;
    }

    const int directory = resolve_final(path, final_base, out.native.directory_syncable);
    const int directory_error = errno;
    if (directory < 0 && !exists) return outcome::output_unopened;
    out.native.directory_fd = directory;
    if (exists) {
        // A descriptor's magic link reaches a file its link text may not name (a memfd, a
        // deleted file): only the path itself leads to it.
        struct stat named;
        f.magic_link = directory < 0 || fstatat(directory, final_base, &named, 0) != 0 ||
                       !same_file(named, st);
    }
    // A new file is made with the mode it keeps (the input's read and write bits), so that the
    // umask or the directory's default ACL shapes it as they would for cp.
    new_file_mode = static_cast<mode_t>(input.permissions & 0666);
    if (!plan_may_use_temporary(f)) return outcome::ok;
    if (directory < 0) {
        f.temporary_error = directory_error;
        return outcome::ok;
    }
    temporary_directory = directory;
    // A replacement starts as the owner's alone and takes the old file's metadata.
    const mode_t mode = exists ? 0600 : new_file_mode;
    // An append-only directory can take a new name but never rename or remove one: a nameless
    // temporary can still be linked to a new file's name, nothing else can.
    const bool append_only = directory_append_only(directory);
    if (append_only && exists) {
        f.rename_refused = true;
        return outcome::ok;
    }
    out.fd = make_temporary(directory, mode, !append_only, temporary_kind);
    f.temporary_error = out.fd >= 0 ? 0 : errno;
    if (append_only && out.fd < 0 && f.temporary_error == EOPNOTSUPP) {
        f.temporary_error = 0;
        f.rename_refused = true;
    }
    if (out.fd >= 0 && temporary_kind == output_kind::named_temporary)
        f.rename_refused = !rename_works(directory);
    if (out.fd >= 0 && exists && !f.rename_refused)
        f.metadata_kept = carry_metadata(path, st, out.fd);
    // An output removed meanwhile (its metadata then cannot be read) is created under its name,
    // as the last writer wins.
    struct stat now;
    if (out.fd >= 0 && exists && !f.metadata_kept && !f.rename_refused &&
        fstatat(directory, final_base, &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        f = output_facts{};
        out.native.final_status = {};
        out.identity = {};
    }
    return outcome::ok;
}

void drop_unused_temporary(output_file& out, bool keep_directory) {
    if (out.fd >= 0) {
        close_temporary(out);
        drop_named_temporary(out.native.directory_fd);
    }
    if (keep_directory) return;
    if (out.native.directory_fd >= 0) close(out.native.directory_fd);
    out.native.directory_fd = -1;
    temporary_directory = -1;
}

outcome use_temporary(output_file& /*out*/) { return outcome::ok; }

outcome open_standard_output(output_file& out) {
    out.fd = 1;
    // Descriptor 1's regular file is put back to its size if the run fails or is cut short.
    const struct stat& st = out.native.final_status;
    if (S_ISREG(st.st_mode)) {
        standard_output_size = st.st_size;
        standard_output_restore = 1;
    }
    return outcome::ok;
}

outcome open_in_place(const char* path, output_file& out) {
    out.fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (out.fd < 0 || fstat(out.fd, &out.native.final_status) != 0) return outcome::output_unopened;
    out.identity = identity_of(out.native.final_status);
    out.regular = S_ISREG(out.native.final_status.st_mode);
    return outcome::ok;
}

// As cp creates it. A failed run removes it, or, where it cannot be removed, empties it.
outcome create_in_place(output_file& out) {
    out.fd = openat(out.native.directory_fd, final_base,
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, new_file_mode);
    if (out.fd < 0 || fstat(out.fd, &out.native.final_status) != 0) return outcome::output_unopened;
    out.identity = identity_of(out.native.final_status);
    out.regular = true;
    created_fd = out.fd;
    return outcome::ok;
}

bool put_temporary_in_place(output_file& out) {
    const int directory = out.native.directory_fd;
    bool ok = fsync(out.fd) == 0;
    // An output another process removed during the run is created under its name: the last
    // writer wins, as it would with any other program.
    struct stat now;
    if (out.replaces && fstatat(directory, final_base, &now, 0) != 0 && errno == ENOENT)
        out.replaces = false;
    // Writing may have cleared set-id bits and capabilities; they are given again.
    const bool kept =
        !out.replaces || carry_metadata(out.native.path, out.native.final_status, out.fd);
#if QUARLOCK_HAVE_O_TMPFILE
    // A new file's nameless temporary gets the final name itself: no other name is ever seen,
    // and a SIGKILL at any moment leaves nothing behind.
    if (ok && out.kind == output_kind::temporary && !out.replaces) {
        if (link_descriptor(out.fd, directory, final_base)) {
            ok = close(out.fd) == 0;
            out.fd = -1;
            out.directory_unsynced = out.native.directory_syncable && fsync(directory) != 0;
            if (!ok) {
                unlinkat(directory, final_base, 0);
                out.directory_unsynced = false;
            }
            return ok;
        }
        // A file of that name came meanwhile: the rename below replaces it.
        if (errno != EEXIST) ok = false;
    }
    // A replaced file's temporary gets a name only now, for the rename.
    if (ok && out.kind == output_kind::temporary) ok = name_temporary(out.fd, directory);
#endif
    // Closed before the rename, so that nothing can fail once the old file is replaced.
    ok = close(out.fd) == 0 && ok;
    out.fd = -1;
    temporary_fd = -1;
    if (!ok) {
        drop_named_temporary(directory);
        return false;
    }
    if (kept && renameat(directory, temporary_base, directory, final_base) == 0) {
        temporary_named = 0;
        // Without read permission the directory cannot be synced; that is no news.
        out.directory_unsynced = out.native.directory_syncable && fsync(directory) != 0;
        return true;
    }
    // A rename or a mode the file system refuses, where the file itself may be written: the
    // complete temporary is copied over it.
    ok = out.replaces && (!kept || rename_refused_but_writable(errno)) && copy_over_in_place(out);
    drop_named_temporary(directory);
    return ok;
}

bool cut_to_written(const output_file& out, bool even_if_nothing) {
    if (!out.regular) return true;
    const off_t written = lseek(out.fd, 0, SEEK_CUR);
    if (written < 0) return false;
    if (written == 0 && !even_if_nothing) return true;
    return ftruncate(out.fd, written) == 0;
}

bool sync_output(const output_file& out) { return fsync(out.fd) == 0; }

void drop_temporary(output_file& out) {
    close_temporary(out);
    drop_named_temporary(out.native.directory_fd);
}

void remove_created(output_file& out) {
    created_fd = -1;
    if (unlinkat(out.native.directory_fd, final_base, 0) != 0 && ftruncate(out.fd, 0) == 0)
        static_cast<void>(fsync(out.fd));
}

// Descriptor 1's file stays to be cut back until the process ends: a signal that ends it even
// now makes the run a failure to its caller, which must not find the output appended.
void keep_standard_output(output_file& /*out*/) {}

void restore_standard_output(output_file& /*out*/) {
    restore_standard_output_now();
    standard_output_restore = 0;
}

bool close_output(output_file& out) {
    bool ok = true;
    if (out.fd >= 0 && out.kind != output_kind::standard_output) ok = close(out.fd) == 0;
    if (out.native.directory_fd >= 0) close(out.native.directory_fd);
    temporary_directory = -1;
    out.fd = out.native.directory_fd = -1;
    out.kind = output_kind::none;
    return ok;
}

void undo_output_on_interrupt() {
    const int directory = temporary_directory;
    if (directory >= 0 && temporary_named) {
        // The writer thread stops first; the file is closed, since FUSE keeps an open file's
        // removal as a rename, which may be refused; one that cannot be removed is emptied.
        static_cast<void>(stop_writes(10000));
        const int fd = temporary_fd;
        if (fd >= 0) close(fd);
        if (unlinkat(directory, temporary_base, 0) != 0) empty_named_temporary(directory);
    }
    const int created = created_fd;
    if (directory >= 0 && created >= 0 && unlinkat(directory, final_base, 0) != 0) {
        static_cast<void>(stop_writes(10000));
        if (ftruncate(created, 0) == 0) static_cast<void>(fsync(created));
    }
    restore_standard_output_now();
}

void exclude_from_reports(void* /*p*/, std::size_t /*n*/) {
    // No core file is ever written (early_protection.cpp).
}

}  // namespace quarlock::platform
