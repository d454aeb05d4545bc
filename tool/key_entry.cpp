#include "tool/key_entry.hpp"

// Windows has its own key-file and console reading (tool/windows); the parsing is shared.
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <csignal>

#include "quarlock/internal/wipe.hpp"

namespace quarlock {
namespace {

int hex_value(char c) {
    // Upper-casing in the default "C" locale changes only a to z.
    const int u = std::toupper(static_cast<unsigned char>(c));
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

#if !defined(_WIN32)
bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The terminal whose echo is off, its modes before and while, for the signal handlers.
struct termios saved_terminal, quiet_terminal;
volatile sig_atomic_t terminal_fd = -1;

void set_modes(const struct termios& modes) {
    const int fd = terminal_fd;
    if (fd >= 0) tcsetattr(fd, TCSANOW, &modes);
}

// Setting modes from the background would stop the process again; a terminal that is not the
// controlling one has no foreground to wait for.
bool in_foreground() {
    const int fd = terminal_fd;
    if (fd < 0) return false;
    const pid_t foreground = tcgetpgrp(fd);
    return foreground < 0 || foreground == getpgrp();
}

// A stop (^Z, or a background read or write) gives the terminal back as it was, then stops as the
// signal would; on the way on, echo goes off again.
void on_stop(int signal_number) {
    const int saved_errno = errno;
    set_modes(saved_terminal);
    struct sigaction stop {
    }, mine{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(signal_number, &stop, &mine);
    static_cast<void>(raise(signal_number));
    sigset_t just, before;
    sigemptyset(&just);
    sigaddset(&just, signal_number);
    // The raised signal, pending while this handler runs, stops the process here.
    sigprocmask(SIG_UNBLOCK, &just, &before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(signal_number, &mine, nullptr);
    if (in_foreground()) set_modes(quiet_terminal);
    errno = saved_errno;
}

// The shell restores its own modes (echo on) when the job stops, and may do so after a SIGSTOP
// that no handler sees: echo goes off again on every continue in the foreground.
void on_continue(int /*signal_number*/) {
    const int saved_errno = errno;
    if (in_foreground()) set_modes(quiet_terminal);
    errno = saved_errno;
}

constexpr int job_control_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

// The handlers above, for as long as the key is typed. A stop signal the caller ignores stays
// ignored.
class job_control_guard {
public:
    job_control_guard() {
        for (std::size_t i = 0; i < std::size(job_control_signals); ++i) {
            const int s = job_control_signals[i];
            installed_[i] =
                sigaction(s, nullptr, &before_[i]) == 0 && before_[i].sa_handler != SIG_IGN;
            if (!installed_[i]) continue;
            struct sigaction action {};
            action.sa_handler = s == SIGCONT ? on_continue : on_stop;
            sigemptyset(&action.sa_mask);
            // Putting the modes back from the background must not stop the process once more.
            sigaddset(&action.sa_mask, SIGTTOU);
            for (const int other : job_control_signals) sigaddset(&action.sa_mask, other);
            sigdelset(&action.sa_mask, s);
            sigaction(s, &action, nullptr);
        }
    }
    ~job_control_guard() {
        for (std::size_t i = 0; i < std::size(job_control_signals); ++i)
            if (installed_[i]) sigaction(job_control_signals[i], &before_[i], nullptr);
    }
    job_control_guard(const job_control_guard&) = delete;
    job_control_guard& operator=(const job_control_guard&) = delete;

private:
    struct sigaction before_[std::size(job_control_signals)]{};
    bool installed_[std::size(job_control_signals)]{};
};

// Reads the first line a byte at a time, so that nothing past its end is taken from a pipe.
// Keeps its first key_line_limit characters in line; every byte is wiped from the read buffer
// once looked at. Returns the length of the line without its trailing blanks, or -1 when the
// read fails. From a terminal the line is read to its end; elsewhere reading stops once the key
// text is known to be too long.
long read_first_line(int fd, bool whole_line, char (&line)[key_line_limit]) {
    std::size_t at = 0, text_length = 0;
    for (;;) {
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0 || c == '\n') break;
        if (at < key_line_limit) line[at] = c;
        ++at;
        if (!is_trailing_blank(c)) text_length = at;
        secure_wipe(&c, 1);
        if (!whole_line && text_length > key_line_limit) break;
    }
    return static_cast<long>(text_length);
}
#endif

}  // namespace

outcome parse_key_hex(const char* text, std::size_t length, key_bytes& key) {
    std::size_t digits = 0;
    int high = 0;
    for (; digits < 64 && digits < length; ++digits) {
        const int value = hex_value(text[digits]);
        if (value < 0) return outcome::key_not_hex;
        if (digits % 2 == 0)
            high = value;
        else
            key.bytes[digits / 2] = static_cast<std::uint8_t>(high << 4 | value);
    }
    if (digits < length) return outcome::key_too_long;
    if (digits < 32 || digits % 16 != 0) return outcome::key_length;
    key.length = static_cast<unsigned>(digits / 2);
    return outcome::ok;
}

#if !defined(_WIN32)
void restore_terminal() {
    const int fd = terminal_fd;
    if (fd < 0) return;
    // What was typed of the key so far would go to whoever reads the terminal next.
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &saved_terminal);
}

outcome read_key_file(const char* path, key_bytes& key, struct stat& identity) {
    // An empty name is no file; some systems would open the working directory.
    if (path[0] == '\0') return outcome::key_file_unopened;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return outcome::key_file_unopened;
    if (fstat(fd, &identity) != 0) {
        close(fd);
        return outcome::key_file_unopened;
    }
    long length;
    if (isatty(fd) && tcgetattr(fd, &saved_terminal) == 0) {
        quiet_terminal = saved_terminal;
        quiet_terminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        const job_control_guard guard;
        terminal_fd = fd;
        tcsetattr(fd, TCSAFLUSH, &quiet_terminal);
        length = read_first_line(fd, true, key.line);
        // Whatever outcome, nothing typed is left for the shell: not the rest of a pasted line,
        // not a second line.
        restore_terminal();
        terminal_fd = -1;
    } else {
        length = read_first_line(fd, false, key.line);
    }
    close(fd);

    outcome result;
    if (length < 0)
        result = outcome::key_file_unopened;
    else if (static_cast<std::size_t>(length) > key_line_limit)
        result = outcome::key_too_long;
    else
        result = parse_key_hex(key.line, static_cast<std::size_t>(length), key);
    secure_wipe(key.line);
    return result;
}
#endif

}  // namespace quarlock
