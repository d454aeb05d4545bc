// What the built program leaves of its secrets, and how it gets them: memory at its last system
// call, core dumps, the IVs it draws, a key typed on a terminal.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "quarlock/cipher.hpp"
#include "tests/cli_fixture.hpp"
#include "tests/hex.hpp"

namespace quarlock::test {
namespace {

#if defined(QUARLOCK_SANITIZED) || defined(QUARLOCK_CROSS)
#define QUARLOCK_SKIP_MEMORY_DUMP 1
#endif

#if !defined(QUARLOCK_SKIP_MEMORY_DUMP)
std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// gdb's path, or empty where it is not installed.
std::string gdb_path() {
    for (const char* p : {"/usr/bin/gdb", "/usr/local/bin/gdb"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Plain text whose every 16-byte block starts with a marker no other memory holds.
const std::string plain_marker = "QLK-PLAIN-";

std::string marked_plain(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) {
        char block[17];
        std::snprintf(block, sizeof block, "%s%06zu", plain_marker.c_str(), i % 1000000);
        s += block;
    }
    s.resize(n);
    return s;
}

// Everything that would reveal the key: its text, its bytes and every round key of both
// schedules.
std::vector<std::pair<std::string, std::string>> key_traces(const std::string& key_hex) {
    const bytes key = from_hex(key_hex);
    std::vector<std::pair<std::string, std::string>> traces = {
        {"key text", key_hex}, {"raw key", std::string(key.begin(), key.end())}};
    cipher_context enc, dec;
    expand_encrypt_key(key.data(), static_cast<unsigned>(key.size()), enc);
    expand_decrypt_key(key.data(), static_cast<unsigned>(key.size()), dec);
    const unsigned words = 4 * (enc.round_info[0] / 16 + 1);
    for (unsigned w = 0; w < words; w += 4) {
        // A round key as it lies in memory: the context's words, in the machine's byte order.
        traces.emplace_back("encryption round key", std::string(reinterpret_cast<const char*>(enc.round_keys + w), 16));
        traces.emplace_back("decryption round key", std::string(reinterpret_cast<const char*>(dec.round_keys + w), 16));
    }
    return traces;
}

#endif

class secrets_test : public cli_test {};

// The process is stopped at exit_group under gdb and dumped; the dump must hold no trace of the
// key and no plain text, over both modes, both ways of giving the key, two key sizes and a small
// and a large file.
TEST_F(secrets_test, memory_at_exit_holds_no_key_and_no_plain_text) {
#if defined(QUARLOCK_SKIP_MEMORY_DUMP)
    GTEST_SKIP() << "a sanitizer's or an emulator's own memory would be dumped with the program's";
#else
    const std::string gdb_program = gdb_path();
    if (gdb_program.empty()) GTEST_SKIP() << "gdb is not installed";
    std::map<std::string, std::size_t> found;
    for (const char* mode : {"e", "d"})
        for (const bool key_file : {false, true})
            for (const std::string& key : {key128, key256})
                for (const std::size_t n : {std::size_t{1300}, std::size_t{1} << 20}) {
                    const std::string label = std::string(mode) + (key_file ? " @file" : " operand") + " " +
                                              std::to_string(key.size() * 4) + " " + std::to_string(n);
                    SCOPED_TRACE(label);
                    // Keys made of the run's own bytes, so no other run's trace counts.
                    std::string key_hex = random_text(key.size() / 2, static_cast<unsigned>(n + key.size() + (key_file ? 7 : 0) + mode[0]));
                    key_hex = to_hex(reinterpret_cast<const std::uint8_t*>(key_hex.data()), key_hex.size());
                    const std::string text = marked_plain(n);
                    write_file(path("plain_in"), text);
                    std::string input = path("plain_in");
                    if (mode[0] == 'd') {
                        ASSERT_EQ(run_quarlock({path("plain_in"), path("enc_in"), "e", key_hex}).status, 0);
                        input = path("enc_in");
                    }
                    write_file(path("key"), key_hex + "\n");
                    fs::remove(path("core"));
                    std::vector<std::string> gdb = {gdb_program, "-nx", "-q", "-batch", "-ex", "catch syscall exit_group",
                                                    "-ex", "run", "-ex", "gcore " + path("core"), "-ex", "kill",
                                                    "--args", QUARLOCK_BINARY, input, path("out"), mode,
                                                    key_file ? "@" + path("key") : key_hex};
                    spawned s = spawn_program(gdb, false);
                    const program_run r = finish_program(s);
                    ASSERT_TRUE(fs::exists(path("core")))
                        << "gdb could not dump the process (no ptrace here?):\n" << r.out << r.err;
                    const std::string core = read_file(path("core"));
                    for (const auto& [what, trace] : key_traces(key_hex))
                        if (const std::size_t c = count_of(core, trace)) found[label + ": " + what] += c;
                    if (const std::size_t c = count_of(core, plain_marker)) found[label + ": plain text"] += c;
                }
    std::string report;
    for (const auto& [what, n] : found) report += "  " + what + " x" + std::to_string(n) + "\n";
    EXPECT_TRUE(found.empty()) << "left in memory at exit:\n" << report;
#endif
}

TEST_F(secrets_test, a_core_dump_mid_run_is_never_written) {
#if defined(QUARLOCK_SKIP_MEMORY_DUMP)
    GTEST_SKIP() << "a sanitizer's or an emulator's own signal handling decides here";
#else
    const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
        GTEST_SKIP() << "core files do not land in the working directory here: " << pattern;
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string line = "cd " + dir.string() + " && ulimit -c unlimited && exec " + quarlock_shell_command() +
                             "'" + fifo + "' '" + path("out") + "' e " + key256;
    spawned s = spawn_program({"/bin/bash", "-c", line}, false);
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string data = random_text(300000, 8);
    ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(s.pid, SIGQUIT);
    const program_run r = finish_program(s);
    close(writer);
    EXPECT_EQ(r.signal, SIGQUIT);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind("core", 0), 0u) << e.path();
#endif
}

// Every run seeds its IV generator from the operating system: IVs spread over every byte value
// at every position and never repeat.
TEST_F(secrets_test, ivs_of_many_runs_spread_over_every_byte_and_never_repeat) {
    write_file(path("block"), std::string(16, 'b'));
    std::array<std::set<int>, 16> seen;
    std::set<std::string> ivs;
    // An emulator starts slowly: fewer runs there, enough to see a fixed seed.
    const bool emulated = quarlock_command().size() > 1;
    const int runs = emulated ? 250 : 2000;
    const std::size_t least = emulated ? 100 : 200;
    for (int i = 0; i < runs; ++i) {
        ASSERT_EQ(run_quarlock({path("block"), path("out"), "e", key128}).status, 0);
        const std::string iv = read_file(path("out")).substr(0, 16);
        ivs.insert(iv);
        for (int j = 0; j < 16; ++j) seen[j].insert(static_cast<unsigned char>(iv[j]));
    }
    EXPECT_EQ(ivs.size(), static_cast<std::size_t>(runs));
    for (int j = 0; j < 16; ++j) EXPECT_GE(seen[j].size(), least) << "IV byte " << j;
}

// A key typed on a terminal: echo is off while it is read, and the terminal is as before
// afterwards, also when the key is refused.
TEST_F(secrets_test, a_key_typed_on_a_terminal_is_not_echoed) {
    for (const std::string& typed : {key128, std::string("not a key")}) {
        SCOPED_TRACE(typed);
        int master = -1, slave = -1;
        char name[256];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        struct termios before;
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        ASSERT_TRUE(before.c_lflag & ECHO);
        std::vector<std::string> args = quarlock_command();
        for (const std::string& a : {plain.string(), path("out"), std::string("e"), "@" + std::string(name)})
            args.push_back(a);
        spawned s = spawn_program(args, false);
        struct termios during{};
        bool quiet = false;
        for (int i = 0; i < 500 && !quiet; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            quiet = tcgetattr(slave, &during) == 0 && !(during.c_lflag & ECHO);
        }
        EXPECT_TRUE(quiet) << "echo stayed on";
        const std::string line = typed + "\n";
        ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        const int status = wait_for_exit(s.pid, std::chrono::seconds(5));
        EXPECT_EQ(status, typed == key128 ? 0 : 254);
        close(s.out_fd);
        close(s.err_fd);
        fcntl(master, F_SETFL, O_NONBLOCK);
        char echoed[512];
        const ssize_t n = read(master, echoed, sizeof echoed);
        EXPECT_EQ(std::string(echoed, static_cast<std::size_t>(std::max<ssize_t>(n, 0))).find(typed.substr(0, 8)),
                  std::string::npos) << "the key was echoed";
        struct termios after;
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        close(master);
        close(slave);
    }
}

}  // namespace
}  // namespace quarlock::test
