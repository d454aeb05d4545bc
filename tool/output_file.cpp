#include "tool/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace quarlock {
namespace {

// The final name and, once it has one, the temporary's name, both within the output's directory.
char final_base[NAME_MAX + 1];
char temporary_base[NAME_MAX + 1];
// For the signal handler: the directory and whether temporary_base names a file to remove.
volatile sig_atomic_t temporary_directory = -1;
volatile sig_atomic_t temporary_named = 0;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool copy_text(char* dst, std::size_t size, const char* src) {
    const std::size_t n = std::strlen(src);
    if (n >= size) return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// Follows symbolic links in the last component, so that a link's target is what gets replaced
// or created, and splits the result into the directory and the name within it.
bool resolve_final(const char* path, char (&directory)[PATH_MAX], char (&name)[NAME_MAX + 1]) {
    char target[PATH_MAX];
    if (!copy_text(target, sizeof target, path)) return false;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat ls;
        if (lstat(target, &ls) != 0 || !S_ISLNK(ls.st_mode)) break;
        char link[PATH_MAX];
        const ssize_t n = readlink(target, link, sizeof link - 1);
        if (n < 0) return false;
        link[n] = '\0';
        if (link[0] == '/') {
            std::memcpy(target, link, static_cast<std::size_t>(n) + 1);
            continue;
        }
        char* slash = std::strrchr(target, '/');
        const std::size_t keep = slash ? static_cast<std::size_t>(slash - target) + 1 : 0;
        if (keep + static_cast<std::size_t>(n) >= sizeof target) return false;
        std::memcpy(target + keep, link, static_cast<std::size_t>(n) + 1);
    }
    const char* slash = std::strrchr(target, '/');
    if (!slash) {
        std::memcpy(directory, ".", 2);
        return copy_text(name, sizeof name, target);
    }
    if (!copy_text(name, sizeof name, slash + 1) || name[0] == '\0') return false;
    const std::size_t length = slash == target ? 1 : static_cast<std::size_t>(slash - target);
    std::memcpy(directory, target, length);
    directory[length] = '\0';
    return true;
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

outcome open_in_place(const char* path, const struct stat& input, const struct stat* key_file,
                      output_file& out) {
    out.fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (out.fd < 0 || fstat(out.fd, &out.final_status) != 0) return outcome::output_unopened;
    // Looked at again on the open file, which cannot change under us.
    if (same_file(out.final_status, input)) return outcome::output_is_input;
    if (key_file && same_file(out.final_status, *key_file)) return outcome::output_is_key_file;
    out.kind = output_kind::in_place;
    return outcome::ok;
}

// Makes a name for the temporary that no other run uses.
void make_temporary_name() {
    std::uint8_t r[6];
    if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        const unsigned long pid = static_cast<unsigned long>(getpid());
        std::memcpy(r, &pid, sizeof r);
    }
    static const char digits[] = "0123456789abcdef";
    char suffix[13];
    for (std::size_t i = 0; i < 6; ++i) {
        suffix[2 * i] = digits[r[i] >> 4];
        suffix[2 * i + 1] = digits[r[i] & 15];
    }
    suffix[12] = '\0';
    // A name too long for the directory falls back to the suffix alone.
    const int length = std::snprintf(temporary_base, sizeof temporary_base, ".%s.%s.tmp", final_base, suffix);
    if (length < 0 || length >= static_cast<int>(sizeof temporary_base))
        static_cast<void>(std::snprintf(temporary_base, sizeof temporary_base, ".quarlock.%s.tmp", suffix));
}

// Creates a named temporary, readable by its owner only until it is complete.
int create_named_temporary(int directory) {
    for (int tries = 0; tries < 100; ++tries) {
        make_temporary_name();
        temporary_named = 1;
        const int fd = openat(directory, temporary_base,
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return fd;
        temporary_named = 0;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Gives a nameless temporary a name of its own in the directory.
bool name_temporary(int fd, int directory) {
    char self[64];
    if (std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd) < 0) return false;
    for (int tries = 0; tries < 100; ++tries) {
        make_temporary_name();
        temporary_named = 1;
        if (linkat(AT_FDCWD, self, directory, temporary_base, AT_SYMLINK_FOLLOW) == 0) return true;
        // Without /proc, linking by descriptor needs a privilege that may be there.
        if (errno != EEXIST && linkat(fd, "", directory, temporary_base, AT_EMPTY_PATH) == 0)
            return true;
        temporary_named = 0;
        if (errno != EEXIST) return false;
    }
    return false;
}

void drop_named_temporary(int directory) {
    if (temporary_named) unlinkat(directory, temporary_base, 0);
    temporary_named = 0;
}

void close_all(output_file& out) {
    if (out.fd >= 0 && out.kind != output_kind::standard_output) close(out.fd);
    if (out.directory_fd >= 0) close(out.directory_fd);
    temporary_directory = -1;
    out.fd = out.directory_fd = -1;
    out.kind = output_kind::none;
}

// A regular file written in place is cut to what this run wrote.
bool cut_to_written(const output_file& out, bool even_if_nothing) {
    if (!S_ISREG(out.final_status.st_mode)) return true;
    const off_t written = lseek(out.fd, 0, SEEK_CUR);
    if (written < 0) return false;
    if (written == 0 && !even_if_nothing) return true;
    return ftruncate(out.fd, written) == 0;
}

}  // namespace

outcome open_output(const char* path, const struct stat& input, const struct stat* key_file,
                    output_file& out) {
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (!exists && errno != ENOENT) return outcome::output_unopened;
    if (exists) {
        if (same_file(st, input)) return outcome::output_is_input;
        if (key_file && same_file(st, *key_file)) return outcome::output_is_key_file;
        out.final_status = st;
        struct stat standard_output;
        if (fstat(1, &standard_output) == 0 && same_file(st, standard_output)) {
            out.kind = output_kind::standard_output;
            out.fd = 1;
            return outcome::ok;
        }
        if (S_ISDIR(st.st_mode)) return outcome::output_unopened;
        // Every name of a file with several links keeps seeing the new content.
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return open_in_place(path, input, key_file, out);
    }

    char directory[PATH_MAX];
    if (!resolve_final(path, directory, final_base)) return outcome::output_unopened;
    out.directory_fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out.directory_fd < 0) return outcome::output_unopened;
    out.final_name = final_base;
    temporary_directory = out.directory_fd;
    out.replaces = exists;
    // A replaced file keeps its own mode; a new one gets the input's read and write bits, as
    // far as the umask lets them.
    out.mode = exists ? (st.st_mode & 07777) : (input.st_mode & 0666 & ~current_umask());

    out.fd = openat(out.directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (out.fd >= 0) {
        out.kind = output_kind::temporary;
        return outcome::ok;
    }
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        out.fd = create_named_temporary(out.directory_fd);
        if (out.fd >= 0) {
            out.kind = output_kind::named_temporary;
            return outcome::ok;
        }
    }
    // Nothing can be created here; an existing file may still be writable itself.
    close(out.directory_fd);
    out.directory_fd = -1;
    temporary_directory = -1;
    if (exists) return open_in_place(path, input, key_file, out);
    return outcome::output_unopened;
}

outcome finish_output(output_file& out) {
    bool ok = true;
    switch (out.kind) {
        case output_kind::temporary:
        case output_kind::named_temporary:
            ok = fsync(out.fd) == 0;
            if (ok && out.replaces) {
                // Only a privileged process may give a file away; the mode applies either way.
                const bool owner_kept = fchown(out.fd, out.final_status.st_uid, out.final_status.st_gid) == 0;
                static_cast<void>(owner_kept);
            }
            ok = ok && fchmod(out.fd, out.mode) == 0;
            if (ok && out.kind == output_kind::temporary) ok = name_temporary(out.fd, out.directory_fd);
            ok = ok && renameat(out.directory_fd, temporary_base, out.directory_fd, out.final_name) == 0;
            if (ok) {
                temporary_named = 0;
                ok = fsync(out.directory_fd) == 0;
            } else {
                drop_named_temporary(out.directory_fd);
            }
            break;
        case output_kind::in_place:
            ok = cut_to_written(out, true);
            if (S_ISREG(out.final_status.st_mode)) ok = fsync(out.fd) == 0 && ok;
            break;
        case output_kind::standard_output:
        case output_kind::none: break;
    }
    if (out.kind != output_kind::standard_output && out.fd >= 0) {
        ok = close(out.fd) == 0 && ok;
        out.fd = -1;
    }
    close_all(out);
    return ok ? outcome::ok : outcome::write_failed;
}

void abandon_output(output_file& out) {
    if (out.kind == output_kind::named_temporary || out.kind == output_kind::temporary)
        drop_named_temporary(out.directory_fd);
    else if (out.kind == output_kind::in_place)
        cut_to_written(out, false);
    close_all(out);
}

void remove_temporary_on_signal() {
    const int directory = temporary_directory;
    if (temporary_named && directory >= 0) unlinkat(directory, temporary_base, 0);
}

}  // namespace quarlock
