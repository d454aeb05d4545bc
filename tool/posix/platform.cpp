// The program's operands, input and messages on POSIX (platform.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quarlock/internal/wipe.hpp"
#include "tool/platform.hpp"
#include "tool/posix/files.hpp"

namespace quarlock::platform {

// The argument vector is the command line other processes read (/proc/PID/cmdline).
void wipe_operand(char* operand) { secure_wipe(operand, std::strlen(operand)); }

std::string text_of(const char* operand) { return operand; }

outcome open_input(const char* path, input_file& in) {
    in.fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in.fd < 0) return outcome::input_unopened;
    struct stat st;
    // A directory opens for reading but has no bytes to give.
    if (fstat(in.fd, &st) != 0 || S_ISDIR(st.st_mode)) return outcome::input_unopened;
    in.identity = identity_of(st);
    in.permissions = static_cast<unsigned>(st.st_mode & 0666);
    return outcome::ok;
}

void close_input(input_file& in) {
    if (in.fd >= 0) close(in.fd);
    in.fd = -1;
}

standard_output_view look_at_standard_output() {
    struct stat out;
    // A closed descriptor 1 would be the next file the run opens.
    if (fstat(1, &out) != 0) return {standard_output_view::verdict::standard_error, {}, {}};
    return {standard_output_view::verdict::by_names, identity_of(out), {}};
}

bool names_standard_output(const standard_output_view& out, const char* name) {
    static constexpr const char* names[] = {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"};
    if (std::ranges::any_of(names, [&](const char* n) { return std::strcmp(name, n) == 0; }))
        return true;
    struct stat st;
    return name[0] != '\0' && stat(name, &st) == 0 && same_file(identity_of(st), out.identity);
}

file_identity standard_output_identity() {
    struct stat out;
    return fstat(1, &out) == 0 ? identity_of(out) : file_identity{};
}

void write_message(bool to_error, const std::string& text) {
    const int fd = to_error ? 2 : 1;
    // A closed pipe on standard output still lets the message out on standard error; nothing is
    // left to do about a message that cannot be written at all.
    if (write(fd, text.data(), text.size()) < 0 && errno == EPIPE && fd == 1) {
        const ssize_t written = write(2, text.data(), text.size());
        static_cast<void>(written);
    }
}

}  // namespace quarlock::platform
