// The format between descriptors. An end that can keep a thread waiting (a pipe, a terminal, a
// socket) is polled together with the attempt's waker, which a failure on the other side makes
// readable; without a waker such ends run on one thread, where no wait needs stopping.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#if QUARLOCK_HAVE_EVENTFD
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <cstdint>

#include "pipeline.hpp"

namespace quarlock {
namespace {

// Wakes the waits of one pipeline attempt: an eventfd, or a pipe where there is none. Made
// afresh for each attempt, so that a stop left by one does not reach the next.
class waker {
public:
    waker() {
#if QUARLOCK_HAVE_EVENTFD
        read_end_ = write_end_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
        int ends[2];
        if (pipe(ends) != 0) return;
        for (int fd : ends) fcntl(fd, F_SETFD, FD_CLOEXEC);
        // A stop must never block, whatever number of them comes.
        fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        read_end_ = ends[0];
        write_end_ = ends[1];
#endif
    }
    ~waker() {
        if (read_end_ >= 0) close(read_end_);
        if (write_end_ >= 0 && write_end_ != read_end_) close(write_end_);
    }
    waker(const waker&) = delete;
    waker& operator=(const waker&) = delete;

    bool ok() const { return read_end_ >= 0; }
    int fd() const { return read_end_; }
    void wake() const {
#if QUARLOCK_HAVE_EVENTFD
        const std::uint64_t one = 1;
        // A wake that cannot be written finds the other side awake already or gone.
        const ssize_t written = ::write(write_end_, &one, sizeof one);
        static_cast<void>(written);
#else
        const char one = 1;
        const ssize_t written = ::write(write_end_, &one, 1);
        static_cast<void>(written);
#endif
    }

private:
    int read_end_ = -1, write_end_ = -1;
};

struct fd_end {
    int fd;
    bool may_wait;
    const waker* wake;  // null on one thread
};

// Waits until fd is ready for `events`; false once the attempt was stopped.
bool ready_or_stopped(const fd_end& end, short events) {
    if (!end.may_wait || !end.wake) return true;
    pollfd both[2] = {{end.fd, events, 0}, {end.wake->fd(), POLLIN, 0}};
    while (poll(both, 2, -1) < 0 && errno == EINTR) {
    }
    return (both[1].revents & POLLIN) == 0;
}

void stop_end(void* context) {
    const fd_end& end = *static_cast<const fd_end*>(context);
    if (end.wake) end.wake->wake();
}

// A descriptor in non-blocking mode (not ours to change) is waited on here.
void wait_until(int fd, short events) {
    pollfd one{fd, events, 0};
    while (poll(&one, 1, -1) < 0 && errno == EINTR) {
    }
}

std::ptrdiff_t read_fd(void* context, std::uint8_t* dst, std::size_t max) {
    const fd_end& end = *static_cast<const fd_end*>(context);
    for (;;) {
        if (!ready_or_stopped(end, POLLIN)) return -1;
        const ssize_t n = ::read(end.fd, dst, max);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        wait_until(end.fd, POLLIN);
    }
}

// A regular input read at its own offsets, from where the run starts.
struct positional_fd {
    int fd;
    off_t start;
};

std::ptrdiff_t read_fd_at(void* context, std::uint8_t* dst, std::size_t max, std::uint64_t offset) {
    const positional_fd& in = *static_cast<const positional_fd*>(context);
    for (;;) {
        const ssize_t n = ::pread(in.fd, dst, max, in.start + static_cast<off_t>(offset));
        if (n >= 0) return n;
        if (errno != EINTR) return -1;
    }
}

// An output descriptor, and for a regular file where it stands and where its write-back has
// been started up to.
struct fd_output {
    fd_end end;
    bool regular;
    bool free;  // writes copy nothing (a character device that is not a terminal: /dev/null)
    off_t at, flushed_to;
};

#if QUARLOCK_HAVE_SYNC_FILE_RANGE
// Write-back is started once this much has come since the last start: the run's last piece
// (a small file's only one) is left to the durable close, which would wait for it anyway.
constexpr off_t write_back_step = off_t{1} << 20;
#endif

bool write_fd(void* context, const std::uint8_t* src, std::size_t count) {
    auto& out = *static_cast<fd_output*>(context);
    std::size_t done = 0;
    while (done < count) {
        if (!ready_or_stopped(out.end, POLLOUT)) return false;
        const ssize_t n = ::write(out.end.fd, src + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_until(out.end.fd, POLLOUT);
        } else {
            return false;
        }
    }
#if QUARLOCK_HAVE_SYNC_FILE_RANGE
    // Start writing what is in the page cache to the device as it comes, so that a durable
    // close (fsync) has little left to wait for.
    if (out.regular) {
        out.at += static_cast<off_t>(count);
        if (out.at - out.flushed_to >= write_back_step &&
            sync_file_range(out.end.fd, out.flushed_to, out.at - out.flushed_to,
                            SYNC_FILE_RANGE_WRITE) == 0)
            out.flushed_to = out.at;
    }
#endif
    return true;
}

void stop_output(void* context) { stop_end(&static_cast<fd_output*>(context)->end); }

// Regular files and block devices answer at once; anything else may keep a thread waiting.
bool may_wait(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode); }

fd_output output_of(int fd) {
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    const bool regular = known && S_ISREG(st.st_mode);
    // A character device other than a terminal (/dev/null, /dev/zero, /dev/full) takes or
    // refuses a write at once: it never keeps a thread waiting and costs nothing to write.
    const bool free = known && S_ISCHR(st.st_mode) && !isatty(fd);
    const off_t at = regular ? lseek(fd, 0, SEEK_CUR) : 0;
    return {{fd, !known || (may_wait(st) && !free), nullptr},
            regular && at >= 0,
            free,
            at < 0 ? 0 : at,
            at < 0 ? 0 : at};
}

// The input's end and its length hint: what is left of a regular file, from start, else
// unknown.
fd_end input_of(int fd, std::uint64_t& hint, off_t& start) {
    hint = unknown_length;
    start = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return {fd, true, nullptr};
    if (S_ISREG(st.st_mode)) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && at <= st.st_size) {
            hint = static_cast<std::uint64_t>(st.st_size - at);
            start = at;
        }
#if QUARLOCK_HAVE_POSIX_FADVISE
        // Longer read-ahead, for an input that is read in more than one piece.
        if (hint == unknown_length || hint > detail::chunk_bytes)
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    }
    return {fd, may_wait(st), nullptr};
}

int run_between(bool encrypt, int input, int output, const std::uint8_t* iv,
                const cipher_context& ctx) {
    if (!detail::has_schedule(ctx)) return format_no_schedule;
    std::uint64_t hint;
    off_t start;
    fd_end in = input_of(input, hint, start);
    fd_output out = output_of(output);
    const byte_source source{read_fd, &in, hint, stop_end};
    const byte_sink sink{write_fd, &out, stop_output};
    // Into a sink that costs nothing a decryption is the reads and the cipher: two threads
    // share both, each at its own offsets in a regular file (which never waits), and the
    // input is left at its end as a reading run leaves it.
    if (!encrypt && out.free && hint != unknown_length &&
        io_detail::planned_decryption_pays(hint)) {
        positional_fd at{input, start};
        const io_detail::positional_source planned{read_fd_at, &at, hint};
        const io_detail::attempt a = io_detail::run_planned_decryption(planned, sink, ctx);
        if (a.how == io_detail::attempt::outcome::ran) {
            lseek(input, start + static_cast<off_t>(hint), SEEK_SET);
            return a.result;
        }
    }
    if (io_detail::pipeline_pays(pipeline_mode::automatic, encrypt, hint, out.free)) {
        const waker wake;
        // An end that can wait needs the waker, or a failure on the other side would leave a
        // thread waiting on it for ever.
        if (wake.ok() || (!in.may_wait && !out.end.may_wait)) {
            in.wake = out.end.wake = wake.ok() ? &wake : nullptr;
            const io_detail::attempt a = io_detail::run_pipeline(encrypt, source, sink, iv, ctx);
            in.wake = out.end.wake = nullptr;
            if (a.how == io_detail::attempt::outcome::ran) return a.result;
        }
    }
    return encrypt ? encrypt_channel(source, sink, iv, ctx) : decrypt_channel(source, sink, ctx);
}

}  // namespace

int encrypt_fd(int input, int output, const std::uint8_t* iv, const cipher_context& ctx) {
    return run_between(true, input, output, iv, ctx);
}

int decrypt_fd(int input, int output, const cipher_context& ctx) {
    return run_between(false, input, output, nullptr, ctx);
}

}  // namespace quarlock
