// The pipeline over descriptors when the system refuses what it asks for: a thread that cannot
// start, a waker that cannot be made. This executable defines pthread_create, eventfd and pipe
// itself, so the I/O layer's calls come here first; unarmed, they pass through to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "io/channel.hpp"
#include "tests/hex.hpp"
#include "tests/openssl_oracle.hpp"
#include "tests/stalled_pipe.hpp"

namespace {

// Which call fails: pthread_create number `failing_thread` (1 = the first) of a run, and the
// waker's eventfd and pipe while `no_waker` holds.
std::atomic<int> threads_started{0}, failing_thread{0};
std::atomic<bool> no_waker{false};

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// The C library's parameter names, so that the definition matches its declaration.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int pthread_create(pthread_t* __newthread, const pthread_attr_t* __attr,
                   void* (*__start_routine)(void*), void* __arg) {
    using real_t = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const real_t real = next<real_t>("pthread_create");
    if (failing_thread != 0 && ++threads_started == failing_thread) return EAGAIN;
    return real(__newthread, __attr, __start_routine, __arg);
}

int eventfd(unsigned int initval, int flags) {
    using real_t = int (*)(unsigned int, int);
    static const real_t real = next<real_t>("eventfd");
    if (no_waker) {
        errno = EMFILE;
        return -1;
    }
    return real(initval, flags);
}

int pipe(int __pipedes[2]) {
    using real_t = int (*)(int*);
    static const real_t real = next<real_t>("pipe");
    if (no_waker) {
        errno = EMFILE;
        return -1;
    }
    return real(__pipedes);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

}  // extern "C"

namespace quarlock::test {
namespace {

constexpr std::size_t chunk = detail::chunk_bytes;

struct cipher_pair {
    bytes key = bytes(32, 0x5a);
    cipher_context enc{}, dec{};
    cipher_pair() {
        expand_encrypt_key(key.data(), 32, enc);
        expand_decrypt_key(key.data(), 32, dec);
    }
};

// Encrypts `plain` from a pipe (unknown length, so the pipeline is chosen) into a temporary file,
// with the run's thread number `failing` unable to start.
int encrypt_from_pipe(const bytes& plain, const std::uint8_t* iv, const cipher_context& enc,
                      int failing, bytes& file) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread feeder([&] {
        std::size_t at = 0;
        while (at < plain.size()) {
            const ssize_t n =
                write(fds[1], plain.data() + at, std::min<std::size_t>(65536, plain.size() - at));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        close(fds[1]);
    });
    FILE* out = std::tmpfile();
    threads_started = 0;
    failing_thread = failing;
    const int result = encrypt_fd(fds[0], fileno(out), iv, enc);
    failing_thread = 0;
    // A run that stopped early leaves the feeder to a broken pipe, not a wait.
    close(fds[0]);
    feeder.join();
    file.resize(static_cast<std::size_t>(lseek(fileno(out), 0, SEEK_CUR)));
    EXPECT_EQ(pread(fileno(out), file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
    std::fclose(out);
    return result;
}

// Whichever thread cannot start, the run goes on one thread from the start and gives the whole
// output: nothing of the failed attempt (its stop above all) reaches it.
TEST(pipeline_faults, a_thread_that_cannot_start_leaves_one_thread_doing_the_whole_run) {
    const cipher_pair keys;
    std::mt19937_64 rng(11);
    bytes plain(6 * chunk + 77);
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    const std::uint8_t iv[16] = {7, 7, 7};
    const bytes want = oracle_encrypt(keys.key, iv, plain);
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing == 1 ? "the writer cannot start" : "the reader cannot start");
        bytes file;
        const int result = encrypt_from_pipe(plain, iv, keys.enc, failing, file);
        EXPECT_EQ(result, format_ok);
        EXPECT_TRUE(same_bytes(file, want));
    }
}

// Without a waker an end that can wait runs on one thread: a write failure then ends the run at
// once, though the input is a pipe that stays open and delivers nothing more.
TEST(pipeline_faults, without_a_waker_no_thread_waits_for_ever) {
    const cipher_pair keys;
    const stalled_pipe input(2 * chunk + 1000);
    ASSERT_GE(input.read_end(), 0);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::uint8_t iv[16] = {};
    no_waker = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(encrypt_fd(input.read_end(), full, iv, keys.enc), format_write_failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(full);

    // Between regular files, which never wait, the pipeline runs without one and is whole.
    bytes plain(5 * chunk + 3, 9);
    FILE* in = std::tmpfile();
    FILE* enc = std::tmpfile();
    FILE* back = std::tmpfile();
    EXPECT_EQ(write(fileno(in), plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    lseek(fileno(in), 0, SEEK_SET);
    EXPECT_EQ(encrypt_fd(fileno(in), fileno(enc), iv, keys.enc), format_ok);
    lseek(fileno(enc), 0, SEEK_SET);
    EXPECT_EQ(decrypt_fd(fileno(enc), fileno(back), keys.dec), format_ok);
    bytes got(plain.size());
    EXPECT_EQ(pread(fileno(back), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(lseek(fileno(back), 0, SEEK_CUR), static_cast<off_t>(plain.size()));
    EXPECT_TRUE(same_bytes(got, plain));
    std::fclose(in);
    std::fclose(enc);
    std::fclose(back);
    no_waker = false;
}

}  // namespace
}  // namespace quarlock::test
