// What the tests of the built program share: keys, messages, files in a scratch directory.
#pragma once

#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_program.hpp"

namespace quarlock::test {

namespace fs = std::filesystem;

inline const std::string key128 = "000102030405060708090a0b0c0d0e0f";
inline const std::string key192 = "000102030405060708090a0b0c0d0e0f1011121314151617";
inline const std::string key256 =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

inline const std::string usage = "usage: quarlock in_filename out_filename [d/e] key_in_hex\n";
inline const std::string not_hex = "key must be in hexadecimal notation\n";
inline const std::string too_long = "The key value is too long\n";
inline const std::string bad_length = "The key length must be 32, 48 or 64 hexadecimal digits\n";

inline void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Polls for a state a test needs before it acts (a signal, an input), up to a limit: a fixed
// sleep is a guess that a slow or emulated machine loses. Whether the state came.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#if !defined(_WIN32)
// Whether the process has a regular file open in this directory, other than the final output,
// holding at least min_bytes: its temporary (named, or the nameless one O_TMPFILE makes). Read
// through /proc/PID/fd, which also shows the nameless file, as "#inode (deleted)".
inline bool has_a_temporary_in(pid_t pid, const fs::path& directory, const fs::path& output,
                               off_t min_bytes) {
    std::error_code ec;
    const fs::path where = fs::weakly_canonical(directory, ec);
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec || target.parent_path() != where || target == output) continue;
        struct stat st;
        if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= min_bytes)
            return true;
    }
    return false;
}

// Whether everything written into a pipe (or FIFO) has been read from it.
inline bool pipe_drained(int fd) {
    int waiting = -1;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

// The exit status of a child within the time given, or -1 after killing its process group when
// it did not end.
inline int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &wstatus, WNOHANG) == pid)
            return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    return -1;
}
#endif

// A new directory of its own under the system's temporary one.
inline fs::path make_scratch_directory() {
#if defined(_WIN32)
    std::random_device seed;
    for (;;) {
        const fs::path dir = fs::temp_directory_path() / ("quarlock-cli-" + std::to_string(seed()));
        if (fs::create_directory(dir)) return dir;
    }
#else
    std::string templ = (fs::temp_directory_path() / "quarlock-cli-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) return {};
    return templ;
#endif
}

// Makes a symbolic link, or returns false where the system cannot (wine 8 accepts
// CreateSymbolicLinkW and makes nothing); the C++ library of mingw-w64 has no create_symlink.
inline bool make_symlink(const fs::path& target, const fs::path& link) {
#if defined(_WIN32)
    CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    return fs::exists(fs::symlink_status(link));
#else
    fs::create_symlink(target, link);
    return true;
#endif
}

// A scratch directory with a 1000-byte plain file in it.
class cli_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_scratch_directory();
        ASSERT_FALSE(dir.empty());
        plain = dir / "plain";
        write_file(plain, random_text(1000, 1));
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }

    // The names in the scratch directory, to see that no temporary was left behind.
    std::set<std::string> names() const {
        std::set<std::string> all;
        for (const auto& e : fs::directory_iterator(dir)) all.insert(e.path().filename().string());
        return all;
    }

    // Expects one finished run: exit status, exactly this message on stdout, nothing on stderr.
    static void expect_outcome(const program_run& r, int status, const std::string& message) {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.out, message);
        EXPECT_EQ(r.err, "");
    }

    fs::path dir, plain;
};

// The usage errors a key may be caught in: in the mode's place, with a stray operand, alone, after
// an empty mode, twice, among extra operands. operands follow the two file names; label names
// the form with KEY for the key.
struct usage_error_form {
    std::string label;
    std::vector<std::string> operands;
};

inline std::vector<usage_error_form> usage_error_forms(const std::string& key) {
    const std::vector<std::vector<std::string>> forms = {
        {"x", key},      {"e", key, "extra"}, {key}, {"e", "extra", key}, {"", key},
        {"d", key, key}, {"x", key, "a", "b"}};
    std::vector<usage_error_form> out;
    for (const auto& operands : forms) {
        std::string label = "in out";
        for (const std::string& operand : operands)
            label += " " + (operand == key    ? std::string("KEY")
                            : operand.empty() ? std::string("''")
                                              : operand);
        out.push_back({label, operands});
    }
    return out;
}

}  // namespace quarlock::test
