// Key files and terminals on POSIX, read by the shared key-line reader: a terminal's echo is off
// while the key is typed, also across a stop and a continue, and nothing typed is left for the
// shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include "tool/key_entry.hpp"
#include "tool/platform.hpp"
#include "tool/posix/files.hpp"

namespace quarlock::platform {
namespace {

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

struct fd_piece_source {
    int fd;
};

std::ptrdiff_t read_piece(void* context, char* dst, std::size_t max) {
    return read(static_cast<fd_piece_source*>(context)->fd, dst, max);
}

struct terminal_output {
    int fd;
};

void say_on_terminal(void* context, const char* text) {
    const int fd = static_cast<terminal_output*>(context)->fd;
    // A prompt that cannot be shown changes nothing about the key.
    if (fd < 0) return;
    const ssize_t shown = write(fd, text, std::strlen(text));
    static_cast<void>(shown);
}

}  // namespace

void restore_terminal() {
    const int fd = terminal_fd;
    if (fd < 0) return;
    // What was typed of the key so far would go to whoever reads the terminal next.
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &saved_terminal);
}

outcome read_key_file(const char* path, bool confirm, key_bytes& key, file_identity& identity) {
    // An empty name is no file; some systems would open the working directory.
    if (path[0] == '\0') return outcome::key_file_unopened;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0) return outcome::key_file_unopened;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return outcome::key_file_unopened;
    }
    identity = identity_of(st);
    fd_piece_source context{fd};
    // A regular file is read in blocks (only its first line counts), anything else a byte at a
    // time, never past the line feed.
    key_line_source source{read_piece, &context, S_ISREG(st.st_mode) ? std::size_t{4096} : 1,
                           false};
    outcome result;
    if (isatty(fd) && tcgetattr(fd, &saved_terminal) == 0) {
        quiet_terminal = saved_terminal;
        quiet_terminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        const job_control_guard guard;
        terminal_fd = fd;
        tcsetattr(fd, TCSAFLUSH, &quiet_terminal);
        // A terminal's read never returns more than its line.
        source.piece = 512;
        source.whole_line = true;
        // The prompt goes to the terminal itself, opened for writing; without it, no prompt.
        terminal_output prompt_to{open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY)};
        result = read_key_from_terminal(source, {say_on_terminal, &prompt_to, confirm}, key);
        if (prompt_to.fd >= 0) close(prompt_to.fd);
        // Whatever outcome, nothing typed is left for the shell: not the rest of a pasted line,
        // not a second line.
        restore_terminal();
        terminal_fd = -1;
    } else {
        result = read_key_line(source, key);
    }
    close(fd);
    return result;
}

}  // namespace quarlock::platform
