// What the built program leaves of its secrets, and how it gets them: memory at its last system
// call, core dumps, the IVs it draws, a key typed on a terminal.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "quarlock/cipher.hpp"
#include "quarlock/quarlock.h"
#include "tests/cli_fixture.hpp"
#include "tests/hex.hpp"
#include "tests/traces.hpp"

namespace quarlock::test {
namespace {

#if defined(QUARLOCK_SANITIZED) || defined(QUARLOCK_CROSS)
#define QUARLOCK_SKIP_MEMORY_DUMP 1
#endif

#if !defined(QUARLOCK_SKIP_MEMORY_DUMP)
// gdb's path, or empty where it is not installed.
std::string gdb_path() {
    for (const char* p : {"/usr/bin/gdb", "/usr/local/bin/gdb"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// The registers each thread had when it was dumped, from a core file's notes: its general, its
// floating-point and its extended (vector) registers. The other notes are left out: they carry
// the command line as it was at the start.
std::string saved_registers(const std::string& notes) {
    std::string registers;
    const auto word = [&](std::size_t at) {
        std::uint32_t w = 0;
        std::memcpy(&w, notes.data() + at, 4);
        return w;
    };
    const auto padded = [](std::size_t n) { return (n + 3) / 4 * 4; };
    for (std::size_t at = 0; at + 12 <= notes.size();) {
        const std::uint32_t name_size = word(at), size = word(at + 4), type = word(at + 8);
        const std::size_t desc = at + 12 + padded(name_size);
        if (desc + size > notes.size()) break;
        if (type == NT_PRSTATUS || type == NT_FPREGSET || type == NT_X86_XSTATE)
            registers += notes.substr(desc, size) + std::string(64, '\0');
        at = desc + padded(size);
    }
    return registers;
}

// The loadable segments of a core file of one ELF class, and the registers in its notes.
template <class Ehdr, class Phdr>
std::string load_segments(const std::string& core) {
    std::string memory;
    if (core.size() < sizeof(Ehdr)) return memory;
    Ehdr header;
    std::memcpy(&header, core.data(), sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        const std::size_t at = header.e_phoff + std::size_t{i} * header.e_phentsize;
        if (at + sizeof segment > core.size()) break;
        std::memcpy(&segment, core.data() + at, sizeof segment);
        if (segment.p_offset >= core.size()) continue;
        if (segment.p_type == PT_NOTE) {
            memory += saved_registers(core.substr(segment.p_offset, segment.p_filesz));
            continue;
        }
        if (segment.p_type != PT_LOAD) continue;
        memory += core.substr(segment.p_offset, segment.p_filesz);
        // A separator, so that no match spans two segments.
        memory += std::string(64, '\0');
    }
    return memory;
}

// The process memory in a core file: the contents of its loadable segments and the threads'
// registers, without the other notes. The program is a 64- or a 32-bit one.
std::string memory_segments(const std::string& core) {
    if (core.size() > EI_CLASS && core.compare(0, SELFMAG, ELFMAG) == 0) {
        if (core[EI_CLASS] == ELFCLASS64)
            return load_segments<Elf64_Ehdr, Elf64_Phdr>(core);
        if (core[EI_CLASS] == ELFCLASS32)
            return load_segments<Elf32_Ehdr, Elf32_Phdr>(core);
    }
    ADD_FAILURE() << "not an ELF core file";
    return "";
}

// Runs the command under gdb to its exit_group call, dumps it there and returns the memory of
// the dump; empty when gdb could not dump it.
std::string memory_at_exit(const std::string& gdb_program, const std::vector<std::string>& command,
                           const std::string& core_path) {
    fs::remove(core_path);
    std::vector<std::string> gdb = {gdb_program, "-nx",
                                    "-q",        "-batch",
                                    "-ex",       "catch syscall exit_group",
                                    "-ex",       "run",
                                    "-ex",       "gcore " + core_path,
                                    "-ex",       "kill",
                                    "--args"};
    gdb.insert(gdb.end(), command.begin(), command.end());
    // The dump counts only when gdb took it at the exit: a process stopped on the way by
    // something else (a stray signal from a busy machine) would be dumped mid-run instead.
    program_run r;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fs::remove(core_path);
        spawned s = spawn_program(gdb, false);
        r = finish_program(s);
        if (r.out.find("(call to syscall exit_group)") != std::string::npos ||
            r.err.find("(call to syscall exit_group)") != std::string::npos)
            break;
    }
    if (!fs::exists(core_path)) {
        ADD_FAILURE() << "gdb could not dump the process (no ptrace here?):\n" << r.out << r.err;
        return "";
    }
    if (r.out.find("(call to syscall exit_group)") == std::string::npos &&
        r.err.find("(call to syscall exit_group)") == std::string::npos) {
        ADD_FAILURE() << "gdb did not stop the process at its exit:\n" << r.out << r.err;
        return "";
    }
    std::string memory = memory_segments(read_file(core_path));
    fs::remove(core_path);
    return memory;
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

void append_round_keys(const bytes& key, trace_list& traces);

// Everything that would reveal the key: its text, its bytes and every round key of both
// schedules.
trace_list key_traces(const std::string& key_hex) {
    const bytes key = from_hex(key_hex);
    trace_list traces = {{"key text", key_hex}, {"raw key", std::string(key.begin(), key.end())}};
    append_round_keys(key, traces);
    return traces;
}

// Every round key of both schedules of the key, as they lie in memory.
void append_round_keys(const bytes& key, trace_list& traces) {
    cipher_context enc, dec;
    expand_encrypt_key(key.data(), static_cast<unsigned>(key.size()), enc);
    expand_decrypt_key(key.data(), static_cast<unsigned>(key.size()), dec);
    const unsigned words = 4 * (enc.round_info[0] / 16 + 1);
    for (unsigned w = 0; w < words; w += 4) {
        // A round key as it lies in memory: the context's words, in the machine's byte order.
        traces.emplace_back("encryption round key",
                            std::string(reinterpret_cast<const char*>(enc.round_keys + w), 16));
        traces.emplace_back("decryption round key",
                            std::string(reinterpret_cast<const char*>(dec.round_keys + w), 16));
    }
}

// A key of its own for each run, so that no other run's trace counts, and its traces: its bytes
// and every round key of both schedules.
struct seeded_key {
    bytes key;
    trace_list traces;
};

seeded_key seeded_key_of(unsigned bits, unsigned seed) {
    seeded_key k{bytes(bits / 8), {}};
    for (unsigned i = 0; i < k.key.size(); ++i)
        k.key[i] = static_cast<std::uint8_t>(seed * 151 + 73 * i + 11);
    k.traces = {{"key", std::string(k.key.begin(), k.key.end())}};
    append_round_keys(k.key, k.traces);
    return k;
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
                    const std::string label =
                        std::string(mode) + (key_file ? " @file" : " operand") + " " +
                        std::to_string(key.size() * 4) + " " + std::to_string(n);
                    SCOPED_TRACE(label);
                    // Keys made of the run's own bytes, so no other run's trace counts.
                    std::string key_hex = random_text(
                        key.size() / 2,
                        static_cast<unsigned>(n + key.size() + (key_file ? 7 : 0) + mode[0]));
                    key_hex = to_hex(reinterpret_cast<const std::uint8_t*>(key_hex.data()),
                                     key_hex.size());
                    const std::string text = marked_plain(n);
                    write_file(path("plain_in"), text);
                    std::string input = path("plain_in");
                    if (mode[0] == 'd') {
                        ASSERT_EQ(
                            run_quarlock({path("plain_in"), path("enc_in"), "e", key_hex}).status,
                            0);
                        input = path("enc_in");
                    }
                    write_file(path("key"), key_hex + "\n");
                    fs::remove(path("core"));
                    std::vector<std::string> gdb = {
                        gdb_program, "-nx",
                        "-q",        "-batch",
                        "-ex",       "catch syscall exit_group",
                        "-ex",       "run",
                        "-ex",       "gcore " + path("core"),
                        "-ex",       "kill",
                        "--args",    QUARLOCK_BINARY,
                        input,       path("out"),
                        mode,        key_file ? "@" + path("key") : key_hex};
                    spawned s = spawn_program(gdb, false);
                    const program_run r = finish_program(s);
                    ASSERT_TRUE(fs::exists(path("core")))
                        << "gdb could not dump the process (no ptrace here?):\n"
                        << r.out << r.err;
                    const std::string core = read_file(path("core"));
                    count_traces(found, label, core, key_traces(key_hex));
                    if (const std::size_t c = count_of(core, plain_marker))
                        found[label + ": plain text"] += c;
                }
    EXPECT_TRUE(found.empty()) << report_of(found);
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
    const std::string line = "cd " + dir.string() + " && ulimit -c unlimited && exec " +
                             quarlock_shell_command() + "'" + fifo + "' '" + path("out") + "' e " +
                             key256;
    spawned s = spawn_program({"/bin/bash", "-c", line}, false);
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string data = random_text(300000, 8);
    ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Mid-run: the temporary is open and the input so far taken, so the key is in use (bash
    // has become the program by then).
    EXPECT_TRUE(wait_until(
        [&] { return pipe_drained(writer) && has_a_temporary_in(s.pid, dir, path("out"), 0); },
        std::chrono::seconds(20)))
        << "the run did not get under way";
    kill(s.pid, SIGQUIT);
    const program_run r = finish_program(s);
    close(writer);
    EXPECT_EQ(r.signal, SIGQUIT);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().rfind("core", 0), 0u) << e.path();
#endif
}

// Sets an environment variable for the programs this test starts, and puts it back after.
class scoped_environment {
public:
    scoped_environment(const char* name, const std::string& value) : name_(name) {
        if (const char* v = std::getenv(name)) before_ = v, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~scoped_environment() {
        if (had_)
            setenv(name_, before_.c_str(), 1);
        else
            unsetenv(name_);
    }
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

private:
    const char* name_;
    std::string before_;
    bool had_ = false;
};

// Every run seeds its IV generator unpredictably, also when the kernel's calls are refused (a
// seccomp filter, an old kernel) and when /dev/urandom is missing as well: IVs spread over every
// byte value at every position and never repeat. One test per case, so that they run in parallel.
class iv_seed_test : public secrets_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(iv_seed_test, ivs_of_many_runs_spread_over_every_byte_and_never_repeat) {
    const std::string denied = GetParam();
    write_file(path("block"), std::string(16, 'b'));
    // An emulator starts slowly: fewer runs there, enough to see a fixed seed.
    const bool emulated = quarlock_command().size() > 1;
    const int runs = emulated ? 250 : 2000;
    const std::size_t least = emulated ? 100 : 200;
    std::unique_ptr<scoped_environment> preload, deny;
    if (!denied.empty()) {
        preload = std::make_unique<scoped_environment>("LD_PRELOAD", QUARLOCK_DENIAL_SHIM);
        deny = std::make_unique<scoped_environment>("QUARLOCK_DENY", denied);
    }
    std::array<std::set<int>, 16> seen;
    std::set<std::string> ivs;
    for (int i = 0; i < runs; ++i) {
        ASSERT_EQ(run_quarlock({path("block"), path("out"), "e", key128}).status, 0);
        const std::string iv = read_file(path("out")).substr(0, 16);
        ivs.insert(iv);
        for (int j = 0; j < 16; ++j) seen[j].insert(static_cast<unsigned char>(iv[j]));
    }
    EXPECT_EQ(ivs.size(), static_cast<std::size_t>(runs));
    for (int j = 0; j < 16; ++j) EXPECT_GE(seen[j].size(), least) << "IV byte " << j;
}

std::string seed_case_name(const ::testing::TestParamInfo<const char*>& info) {
    const std::string denied = info.param;
    if (denied.empty()) return "os_random";
    return denied.find("urandom") == std::string::npos ? "no_getrandom_nor_getentropy"
                                                       : "no_os_random_at_all";
}

INSTANTIATE_TEST_SUITE_P(, iv_seed_test,
                         ::testing::Values("", "getrandom,getentropy",
                                           "getrandom,getentropy,urandom"),
                         seed_case_name);

// The protection is in place before any shared library's initialisation runs: a preloaded
// library's constructor already finds the process undumpable and without core files.
TEST_F(secrets_test, the_process_is_protected_before_any_library_initialisation) {
#if defined(QUARLOCK_SANITIZED)
    GTEST_SKIP() << "the sanitizer's runtime initialises before the program";
#else
    const std::string report = path("early");
    const scoped_environment preload("LD_PRELOAD", QUARLOCK_DENIAL_SHIM);
    const scoped_environment where("QUARLOCK_EARLY_REPORT", report);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{plain.string(), path("out"), "e", key128},
          std::vector<std::string>{"a", "b"}}) {
        fs::remove(report);
        run_quarlock(args);
        // Without prctl (a plain-POSIX build) no core file is the protection; dumpable stays.
        EXPECT_EQ(read_file(report),
                  QUARLOCK_HAVE_PRCTL ? "dumpable=0 core=0\n" : "dumpable=1 core=0\n");
    }
#endif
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
        for (const std::string& a :
             {plain.string(), path("out"), std::string("e"), "@" + std::string(name)})
            args.push_back(a);
        spawned s = spawn_program(args, false);
        struct termios during {};
        bool quiet = false;
        for (int i = 0; i < 500 && !quiet; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            quiet = tcgetattr(slave, &during) == 0 && !(during.c_lflag & ECHO);
        }
        EXPECT_TRUE(quiet) << "echo stayed on";
        // Encrypting, a key that is one is asked for twice.
        const std::string line = typed == key128 ? typed + "\n" + typed + "\n" : typed + "\n";
        ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        const int status = wait_for_exit(s.pid, std::chrono::seconds(5));
        EXPECT_EQ(status, typed == key128 ? 0 : 254);
        close(s.out_fd);
        close(s.err_fd);
        fcntl(master, F_SETFL, O_NONBLOCK);
        char echoed[512];
        const ssize_t n = read(master, echoed, sizeof echoed);
        EXPECT_EQ(std::string(echoed, static_cast<std::size_t>(std::max<ssize_t>(n, 0)))
                      .find(typed.substr(0, 8)),
                  std::string::npos)
            << "the key was echoed";
        struct termios after;
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        close(master);
        close(slave);
    }
}

// @/dev/tty (any terminal) prompts on the terminal itself, never on standard output or error;
// encrypting, it asks twice and compares, says so on a mismatch and asks again, three times in
// all (then -10); decrypting, it asks once.
TEST_F(secrets_test, a_key_typed_on_a_terminal_is_prompted_for_and_asked_twice_when_encrypting) {
    const std::string other = key128.substr(0, 31) + "e";
    struct entry_case {
        const char* label;
        const char* mode;
        std::string typed;
        int status;
        std::size_t prompts, mismatches;  // "Key: " and "The two keys differ." on the terminal
    };
    const entry_case cases[] = {
        {"encrypting, the same key twice", "e", key128 + "\n" + key128 + "\n", 0, 1, 0},
        {"encrypting, a typo, then the same key twice",
         "e", key128 + "\n" + other + "\n" + key128 + "\n" + key128 + "\n", 0, 2, 1},
        {"encrypting, three mismatches", "e",
         key128 + "\n" + other + "\n" + key128 + "\n" + other + "\n" + key128 + "\n" + other + "\n",
         246, 3, 3},
        {"encrypting, not a key", "e", "xyz\n", 254, 1, 0},
        {"decrypting, once", "d", key128 + "\n", 0, 1, 0},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.label);
        int master = -1, slave = -1;
        char name[256];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        fs::remove(path("out"));
        std::vector<std::string> args = quarlock_command();
        for (const std::string& a :
             {plain.string(), path("out"), std::string(c.mode), "@" + std::string(name)})
            args.push_back(a);
        spawned s = spawn_program(args, false);
        std::string shown;
        auto read_shown = [&] {
            char buffer[512];
            pollfd p{master, POLLIN, 0};
            while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0) break;
                shown.append(buffer, static_cast<std::size_t>(n));
            }
        };
        // Each line once its prompt is shown.
        std::size_t at = 0, asked = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (at < c.typed.size() && std::chrono::steady_clock::now() < limit) {
            read_shown();
            std::size_t prompts = 0;
            for (std::size_t p = 0; (p = shown.find(": ", p)) != std::string::npos; ++p) ++prompts;
            if (prompts <= asked) continue;
            const std::size_t end = c.typed.find('\n', at) + 1;
            ASSERT_EQ(write(master, c.typed.data() + at, end - at), static_cast<ssize_t>(end - at));
            at = end;
            ++asked;
        }
        // A program that never prompted still waits for its key.
        if (at < c.typed.size()) kill(s.pid, SIGKILL);
        const program_run r = finish_program(s);
        read_shown();
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.err, "");
        // Nothing but a failure's message on standard output.
        EXPECT_EQ(r.out.find("Key"), std::string::npos);
        std::size_t prompts = 0, again = 0, mismatches = 0;
        for (std::size_t p = 0; (p = shown.find("Key: ", p)) != std::string::npos; ++p) ++prompts;
        for (std::size_t p = 0; (p = shown.find("Key again: ", p)) != std::string::npos; ++p)
            ++again;
        for (std::size_t p = 0; (p = shown.find("The two keys differ.", p)) != std::string::npos;
             ++p)
            ++mismatches;
        EXPECT_EQ(prompts, c.prompts) << shown;
        EXPECT_EQ(again, c.mode[0] == 'e' && c.status != 254 ? c.prompts : 0u) << shown;
        EXPECT_EQ(mismatches, c.mismatches) << shown;
        EXPECT_EQ(shown.find(key128.substr(0, 8)), std::string::npos) << "echoed: " << shown;
        if (c.status == 0 && c.mode[0] == 'e') {
            ASSERT_EQ(run_quarlock({path("out"), path("back"), "d", key128}).status, 0);
            EXPECT_EQ(read_file(path("back")), read_file(plain));
        }
        close(master);
        close(slave);
    }
}

// A usage error wipes every operand after the file names before anything else, so that a key
// given in the wrong place or with a stray operand leaves no text in memory at exit.
TEST_F(secrets_test, a_usage_error_leaves_no_key_text_in_memory) {
#if defined(QUARLOCK_SKIP_MEMORY_DUMP)
    GTEST_SKIP() << "a sanitizer's or an emulator's own memory would be dumped with the program's";
#else
    const std::string gdb_program = gdb_path();
    if (gdb_program.empty()) GTEST_SKIP() << "gdb is not installed";
    const std::string key =
        to_hex(reinterpret_cast<const std::uint8_t*>(random_text(32, 17).data()), 32);
    std::map<std::string, std::size_t> found;
    for (const auto& [label, operands] : usage_error_forms(key)) {
        std::vector<std::string> command = {QUARLOCK_BINARY, plain.string(), path("out")};
        command.insert(command.end(), operands.begin(), operands.end());
        SCOPED_TRACE(label);
        const std::string memory = memory_at_exit(gdb_program, command, path("core"));
        ASSERT_FALSE(memory.empty());
        count_traces(found, label, memory, key_text_traces(key));
    }
    EXPECT_TRUE(found.empty()) << report_of(found);
#endif
}

// Whatever check fails, no operand after the file names stays in memory: a key given in the
// mode's place passes the mode check when it starts with d or e and fails only at the key check,
// the input or the key file.
TEST_F(secrets_test, every_early_failure_leaves_no_key_text_in_memory) {
#if defined(QUARLOCK_SKIP_MEMORY_DUMP)
    GTEST_SKIP() << "a sanitizer's or an emulator's own memory would be dumped with the program's";
#else
    const std::string gdb_program = gdb_path();
    if (gdb_program.empty()) GTEST_SKIP() << "gdb is not installed";
    const std::string random_key =
        to_hex(reinterpret_cast<const std::uint8_t*>(random_text(32, 18).data()), 32);
    struct form {
        std::string label;
        std::string input;
        std::vector<std::string> operands;  // KEY_E and KEY_D stand for the key starting so
    };
    const std::vector<form> forms = {
        {"key in the mode's place, mode as the key (-4)", "IN", {"KEY_E", "e"}},
        {"key in the mode's place, a bad key (-2)", "IN", {"KEY_D", "zz"}},
        {"key in the mode's place, a key file missing (-10)", "IN", {"KEY_E", "@missing"}},
        {"key in the mode's place, input missing (-5)", "MISSING", {"KEY_D", key128}},
        {"key in its place, input missing (-5)", "MISSING", {"e", "KEY_E"}},
    };
    std::map<std::string, std::size_t> found;
    for (const auto& f : forms) {
        SCOPED_TRACE(f.label);
        std::vector<std::string> command = {QUARLOCK_BINARY,
                                            f.input == "IN" ? plain.string() : path("missing"),
                                            path("out")};
        std::vector<std::string> keys;
        for (const std::string& operand : f.operands) {
            if (operand == "KEY_E" || operand == "KEY_D") {
                keys.push_back((operand == "KEY_E" ? "e" : "d") + random_key.substr(1));
                command.push_back(keys.back());
            } else {
                command.push_back(operand);
            }
        }
        const std::string memory = memory_at_exit(gdb_program, command, path("core"));
        ASSERT_FALSE(memory.empty());
        for (const std::string& key : keys)
            count_traces(found, f.label, memory, key_text_traces(key));
    }
    EXPECT_TRUE(found.empty()) << report_of(found);
#endif
}

// A program that uses the library and calls wipe_context from the function that made its calls
// keeps no round key and no key byte in its memory, whichever function it called, for every key
// size.
TEST_F(secrets_test, a_library_user_that_calls_wipe_context_keeps_no_round_key) {
#if defined(QUARLOCK_SKIP_MEMORY_DUMP)
    GTEST_SKIP() << "a sanitizer's or an emulator's own memory would be dumped with the program's";
#else
    const std::string gdb_program = gdb_path();
    if (gdb_program.empty()) GTEST_SKIP() << "gdb is not installed";
    std::map<std::string, std::size_t> found;
    unsigned seed = 1;
    for (const char* function : {"expand_encrypt_key", "expand_decrypt_key", "encrypt_block",
                                 "decrypt_block", "encrypt_cbc", "decrypt_cbc", "encrypt_buffer",
                                 "decrypt_buffer", "encrypt_fd, decrypt_fd"})
        for (const unsigned bits : {128u, 192u, 256u}) {
            const std::string label = std::string(function) + " AES-" + std::to_string(bits);
            SCOPED_TRACE(label);
            const seeded_key k = seeded_key_of(bits, ++seed);
            const std::string memory =
                memory_at_exit(gdb_program,
                               {QUARLOCK_WIPE_CONSUMER, function, std::to_string(bits),
                                to_hex(k.key.data(), k.key.size()), dir.string()},
                               path("core"));
            ASSERT_FALSE(memory.empty());
            count_traces(found, label, memory, k.traces);
        }
    EXPECT_TRUE(found.empty()) << report_of(found);
#endif
}

// The C callers to dump: QUARLOCK_C_CALLERS (a ;-separated list, as the library test passes the
// callers it built against the installed static and shared libraries), else the one built here.
std::vector<std::string> c_callers() {
    std::vector<std::string> callers;
    if (const char* list = std::getenv("QUARLOCK_C_CALLERS")) {
        std::string rest = list;
        for (std::size_t at; (at = rest.find(';')) != std::string::npos; rest.erase(0, at + 1))
            if (at > 0) callers.push_back(rest.substr(0, at));
        if (!rest.empty()) callers.push_back(rest);
    }
#if defined(QUARLOCK_C_CALLER)
    if (callers.empty()) callers.emplace_back(QUARLOCK_C_CALLER);
#endif
    return callers;
}

// A C caller that wipes its own key, objects and buffers keeps no round key and no key byte,
// in memory or (stored into memory after each call) in the vector registers, after any
// incremental call, any refusal and the buffer calls, for every key size.
TEST_F(secrets_test, a_c_caller_keeps_no_round_key_after_any_call_or_refusal) {
#if defined(QUARLOCK_SKIP_MEMORY_DUMP)
    GTEST_SKIP() << "a sanitizer's or an emulator's own memory would be dumped with the program's";
#else
    const std::string gdb_program = gdb_path();
    if (gdb_program.empty()) GTEST_SKIP() << "gdb is not installed";
    const std::vector<std::string> callers = c_callers();
    if (callers.empty()) GTEST_SKIP() << "no C caller was built";
    std::map<std::string, std::size_t> found;
    unsigned seed = 7;
    for (const std::string& caller : callers)
        for (const char* step :
             {"encrypt_buffer", "decrypt_buffer", "encryptor_init", "encryptor_update",
              "encryptor_final", "encryptor_abort", "encryptor_refused", "decryptor_init",
              "decryptor_update", "decryptor_final", "decryptor_abort", "decryptor_refused"})
            for (const unsigned bits : {128u, 192u, 256u}) {
                const std::string label = fs::path(caller).filename().string() + " " + step +
                                          " AES-" + std::to_string(bits);
                SCOPED_TRACE(label);
                const seeded_key k = seeded_key_of(bits, ++seed);
                const std::string key_hex = to_hex(k.key.data(), k.key.size());
                // What the calls returned, and the counts a refused call left in *written.
                spawned started = spawn_program({caller, step, key_hex}, false);
                const program_run r = finish_program(started);
                ASSERT_EQ(r.status, 0) << r.out << r.err;
                const std::string name = step;
                const std::size_t refusals = name.ends_with("_refused") ? 2
                                             : name.ends_with("_final") ? 1
                                                                        : 0;
                EXPECT_EQ(count_of(r.out, " -1 0\n"), refusals) << r.out;
                EXPECT_EQ(count_of(r.out, "-"), refusals) << r.out;
                const std::string memory =
                    memory_at_exit(gdb_program, {caller, step, key_hex}, path("core"));
                ASSERT_FALSE(memory.empty());
                count_traces(found, label, memory, k.traces);
            }
    EXPECT_TRUE(found.empty()) << report_of(found);
#endif
}

// When the system gives no random bytes, the C calls that draw an IV say so with a result of
// their own and write nothing.
TEST_F(secrets_test, a_c_caller_whose_system_gives_no_random_bytes_gets_its_own_result) {
    const std::vector<std::string> callers = c_callers();
    if (callers.empty()) GTEST_SKIP() << "no C caller was built";
    scoped_environment preload("LD_PRELOAD", QUARLOCK_DENIAL_SHIM);
    scoped_environment deny("QUARLOCK_DENY", "getrandom,getentropy,urandom");
    const std::string key_hex(32, 'a');
    for (const std::string& caller : callers) {
        spawned buffer = spawn_program({caller, "encrypt_buffer", key_hex}, false);
        EXPECT_EQ(finish_program(buffer).out,
                  "encrypt_buffer " + std::to_string(QUARLOCK_ERROR_RANDOM) + "\n");
        spawned init = spawn_program({caller, "encryptor_init", key_hex}, false);
        EXPECT_EQ(finish_program(init).out, "init " + std::to_string(QUARLOCK_ERROR_RANDOM) + "\n");
    }
}

// A signal that ends the run mid-stream: by the time the handler lets the signal end the process
// (its tgkill), the key text and the cipher context are overwritten. Round keys the interrupted
// cipher code held in registers may remain, since the kernel saves the registers in the signal
// frame (for AES-256 the first two round keys are the key itself); the whole schedule does not.
TEST_F(secrets_test, a_signal_mid_run_wipes_the_key_and_the_context) {
#if defined(QUARLOCK_SKIP_MEMORY_DUMP)
    GTEST_SKIP() << "a sanitizer's or an emulator's own memory would be dumped with the program's";
#else
    const std::string gdb_program = gdb_path();
    if (gdb_program.empty()) GTEST_SKIP() << "gdb is not installed";
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        const std::string key_hex = to_hex(
            reinterpret_cast<const std::uint8_t*>(random_text(32, 31 + signal_number).data()), 32);
        const bytes key = from_hex(key_hex);
        cipher_context enc;
        expand_encrypt_key(key.data(), 32, enc);
        const std::string schedule(reinterpret_cast<const char*>(enc.round_keys), 4 * 60);
        const std::string fifo = path("fifo");
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fs::remove(path("core"));
        const std::string name = strsignal(signal_number);
        spawned s = spawn_program(
            {gdb_program, "-nx", "-q", "-batch", "-ex", "handle all nostop noprint pass",
             // "all" leaves out SIGINT, which gdb keeps for itself.
             "-ex", "handle SIGINT nostop noprint pass", "-ex", "catch syscall tgkill", "-ex",
             "run", "-ex", "gcore " + path("core"), "-ex", "kill", "--args", QUARLOCK_BINARY, fifo,
             path("out"), "e", key_hex},
            false);
        const int writer = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        const std::string data = random_text(300000, 9);
        ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // The program is gdb's child; mid-run once its temporary is open and the input so far
        // taken, so the key and the schedule are in use.
        const std::string children_of_gdb =
            "/proc/" + std::to_string(s.pid) + "/task/" + std::to_string(s.pid) + "/children";
        pid_t program = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                program = static_cast<pid_t>(
                    std::strtol(read_file(children_of_gdb).c_str(), nullptr, 10));
                return program > 0 && pipe_drained(writer) &&
                       has_a_temporary_in(program, dir, path("out"), 0);
            },
            std::chrono::seconds(20)))
            << "the run did not get under way";
        ASSERT_GT(program, 0) << "no program under gdb";
        kill(program, signal_number);
        const program_run r = finish_program(s);
        close(writer);
        ASSERT_TRUE(fs::exists(path("core"))) << r.out << r.err;
        const std::string memory = memory_segments(read_file(path("core")));
        EXPECT_EQ(count_of(memory, schedule), 0u) << "the whole schedule";
        EXPECT_EQ(count_of(memory, key_hex), 0u) << "the key text";
        EXPECT_EQ(count_of(memory, key_hex.substr(0, 32)), 0u) << "half the key text";
    }
#endif
}

// The signal lands on the thread that ciphers while it is inside the cipher call, with round keys
// in its registers and in the cipher's frames: gdb stops it there and delivers the signal itself.
// No round key of the schedule may be left anywhere, not even one of its 16-byte pieces: not in
// the frames of cipher calls that have returned either, over which the kernel lays the signal
// frame, nor once the step is over.
TEST_F(secrets_test, a_signal_inside_the_cipher_leaves_no_round_key) {
#if defined(QUARLOCK_SKIP_MEMORY_DUMP)
    GTEST_SKIP() << "a sanitizer's or an emulator's own memory would be dumped with the program's";
#elif !(defined(__linux__) && defined(__x86_64__))
    GTEST_SKIP() << "the handler clears an interrupted thread's saved registers and cipher frames "
                    "on Linux x86-64 only (doc/safety.md)";
#else
    const std::string gdb_program = gdb_path();
    if (gdb_program.empty()) GTEST_SKIP() << "gdb is not installed";
    const std::string small = path("in"), large = path("large");
    write_file(small, random_text(300000, 12));
    // Over 1 MiB, decrypted into /dev/null: where there are two processors, the calling thread and
    // a helper each read and decipher slots of it.
    write_file(large, random_text(1500000, 13));
    struct stop_case {
        const char* label;
        bool encrypt;
        std::vector<std::string> stop;
    };
    const std::vector<std::string> into_chain = {"break quarlock::encrypt_cbc", "run", "delete"};
    const auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const stop_case cases[] = {
        // A few hundred instructions into the backend's chain: past loading the round keys, well
        // short of the end of the first slot.
        {"150 instructions into the chain", true, then(into_chain, {"stepi 150"})},
        {"400 instructions into the chain", true, then(into_chain, {"stepi 400"})},
        {"1000 instructions into the chain", true, then(into_chain, {"stepi 1000"})},
        // The chain's frames, with its spilled schedule, lie below the stack pointer.
        {"back from the chain in the slot's step", true, then(into_chain, {"finish"})},
        {"writing the output", true,
         then(into_chain, {"break quarlock::detail::drain", "continue", "delete"})},
        // The helper deciphers slots too; the handler has it clear its registers and frames.
        {"decrypting into /dev/null, 400 instructions into the calling thread's chain",
         false,
         {"break quarlock::decrypt_cbc if $_thread == 1", "run", "delete", "stepi 400"}},
        // The helper inside its chain: the handler, on the calling thread, waits for it.
        {"decrypting into /dev/null, 400 instructions into the helper's chain",
         false,
         {"break quarlock::decrypt_cbc if $_thread == 2", "run", "delete", "stepi 400",
          "thread 1"}},
    };
    unsigned seed = 70;
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string key_hex =
            to_hex(reinterpret_cast<const std::uint8_t*>(random_text(32, ++seed).data()), 32);
        const bytes key = from_hex(key_hex);
        cipher_context ctx;
        if (c.encrypt) {
            expand_encrypt_key(key.data(), 32, ctx);
        } else {
            expand_decrypt_key(key.data(), 32, ctx);
            fs::remove(path("large.enc"));
            spawned e =
                spawn_program({QUARLOCK_BINARY, large, path("large.enc"), "e", key_hex}, false);
            ASSERT_EQ(finish_program(e).status, 0);
        }
        const std::string schedule(reinterpret_cast<const char*>(ctx.round_keys), 4 * 60);
        fs::remove(path("core"));
        fs::remove(path("out"));
        const std::vector<std::string> commands =
            then(then({"handle all nostop noprint pass"}, c.stop),
                 {"catch syscall tgkill", "signal SIGHUP", "gcore " + path("core"), "kill"});
        std::vector<std::string> gdb = {gdb_program, "-nx", "-q", "-batch"};
        for (const std::string& command : commands) {
            gdb.emplace_back("-ex");
            gdb.push_back(command);
        }
        gdb = then(gdb, c.encrypt
                            ? std::vector<std::string>{"--args", QUARLOCK_BINARY, small,
                                                       path("out"), "e", key_hex}
                            : std::vector<std::string>{"--args", QUARLOCK_BINARY, path("large.enc"),
                                                       "/dev/null", "d", key_hex});
        spawned s = spawn_program(gdb, false);
        const program_run r = finish_program(s);
        ASSERT_TRUE(fs::exists(path("core"))) << r.out << r.err;
        // Dumped in the handler's re-raise, not somewhere else on the way.
        ASSERT_NE((r.out + r.err).find("(call to syscall tgkill)"), std::string::npos)
            << r.out << r.err;
        const std::string memory = memory_segments(read_file(path("core")));
        for (std::size_t at = 0; at < schedule.size(); at += 16)
            EXPECT_EQ(count_of(memory, schedule.substr(at, 16)), 0u) << "round key " << at / 16;
        EXPECT_EQ(count_of(memory, key_hex.substr(0, 32)), 0u) << "half the key text";
    }
#endif
}

// A pseudo-terminal pair whose slave the program reads its key from, by name.
struct terminal_pair {
    int master = -1, slave = -1;
    std::string name;
    terminal_pair() {
        char buffer[256];
        if (openpty(&master, &slave, buffer, nullptr, nullptr) == 0) name = buffer;
    }
    ~terminal_pair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    terminal_pair(const terminal_pair&) = delete;
    terminal_pair& operator=(const terminal_pair&) = delete;

    bool echo_on() const {
        struct termios t;
        return tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }
    // Bytes typed that no one has read yet.
    int queued() const {
        int n = -1;
        ioctl(slave, FIONREAD, &n);
        return n;
    }
};

spawned start_with_key_from(const terminal_pair& t, const std::string& input,
                            const std::string& output) {
    std::vector<std::string> args = quarlock_command();
    for (const std::string& a : {input, output, std::string("e"), "@" + t.name}) args.push_back(a);
    return spawn_program(args, false);
}

// Whatever the line typed at the terminal, the program takes all of it and leaves nothing in the
// terminal's input queue for the shell to read: not the rest of an over-long line, not a line
// pasted after it.
TEST_F(secrets_test, a_line_typed_at_the_terminal_is_taken_whole) {
    struct typed_case {
        const char* label;
        std::string text;
        int status;
    };
    const typed_case cases[] = {
        {"an over-long line", std::string(200, 'a') + "; echo LEAKED\n", 253},
        {"a key pasted twice", key256 + key256 + "\n", 253},
        // Encrypting, the key is typed twice (a CR becomes a line feed on the terminal).
        {"a key and many blanks",
         key128 + std::string(2000, ' ') + "\n" + key128 + std::string(2000, '\t') + "\n", 0},
        {"a key twice and a third line", key128 + "\n" + key128 + "\necho LEAKED\n", 0},
        {"not a key, and a second line", "xyz\n" + key128 + "\n", 254},
    };
    for (const typed_case& c : cases) {
        SCOPED_TRACE(c.label);
        terminal_pair t;
        ASSERT_FALSE(t.name.empty());
        spawned s = start_with_key_from(t, plain.string(), path("out"));
        EXPECT_TRUE(wait_until([&] { return !t.echo_on(); }, std::chrono::seconds(5)))
            << "echo stayed on";
        ASSERT_EQ(write(t.master, c.text.data(), c.text.size()),
                  static_cast<ssize_t>(c.text.size()));
        EXPECT_EQ(wait_for_exit(s.pid, std::chrono::seconds(5)), c.status);
        close(s.out_fd);
        close(s.err_fd);
        EXPECT_EQ(t.queued(), 0) << "left for the shell to read";
        EXPECT_TRUE(t.echo_on());
    }
}

// A signal that ends the program while the key is typed puts the terminal back, echo on, and
// leaves nothing of what was typed in the queue.
TEST_F(secrets_test, a_signal_while_the_key_is_typed_restores_the_terminal) {
    for (const int signal_number : {SIGQUIT, SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(strsignal(signal_number));
        terminal_pair t;
        ASSERT_FALSE(t.name.empty());
        struct termios before;
        ASSERT_EQ(tcgetattr(t.slave, &before), 0);
        spawned s = start_with_key_from(t, plain.string(), path("out"));
        ASSERT_TRUE(wait_until([&] { return !t.echo_on(); }, std::chrono::seconds(5)))
            << "echo stayed on";
        // Half a line, which the terminal holds until its end comes. A poll of the terminal
        // waits for Linux to pass pending input to the line, so the half is there when the
        // signal comes: nothing of it can arrive after the handler's flush.
        const std::string half = key128.substr(0, 16);
        ASSERT_EQ(write(t.master, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        struct pollfd line {
            t.slave, POLLIN, 0
        };
        ASSERT_EQ(poll(&line, 1, 0), 0) << "half a line must not be readable";
        kill(s.pid, signal_number);
        int wstatus = 0;
        ASSERT_EQ(waitpid(s.pid, &wstatus, 0), s.pid);
        close(s.out_fd);
        close(s.err_fd);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number);
        struct termios after;
        ASSERT_EQ(tcgetattr(t.slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        // A line holds the typed half only if it is still there: end the line and count it.
        ASSERT_EQ(write(t.master, "\n", 1), 1);
        EXPECT_TRUE(wait_until([&] { return t.queued() > 0; }, std::chrono::seconds(5)));
        EXPECT_EQ(t.queued(), 1) << "what was typed of the key is left for the shell";
    }
}

// A real interactive bash on a pseudo-terminal, with job control.
class interactive_shell {
public:
    interactive_shell(const fs::path& home, const std::string& history) {
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = 200;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            const std::string home_env = "HOME=" + home.string(),
                              history_env = "HISTFILE=" + history;
            const char* path_env = std::getenv("PATH");
            const std::string path_line =
                std::string("PATH=") + (path_env ? path_env : "/usr/bin:/bin");
            const char* env[] = {home_env.c_str(), history_env.c_str(), path_line.c_str(),
                                 "PS1=$ ",         "TERM=dumb",         "INPUTRC=/dev/null",
                                 nullptr};
            execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr),
                   env);
            _exit(127);
        }
        if (master_ >= 0) fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~interactive_shell() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // The job, if it is still there, is in a process group of its own.
            const pid_t job = master_ >= 0 ? tcgetpgrp(master_) : -1;
            if (job > 0 && job != pid_) kill(-job, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    interactive_shell(const interactive_shell&) = delete;
    interactive_shell& operator=(const interactive_shell&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    void type(const std::string& text) const {
        ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Everything the terminal showed so far.
    const std::string& shown() {
        char buffer[4096];
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;)
            shown_.append(buffer, static_cast<std::size_t>(n));
        return shown_;
    }
    bool shows(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return wait_until([&] { return shown().find(text) != std::string::npos; }, limit);
    }
    // Whether a job (not the shell) has the terminal, with its echo off.
    bool job_reads_quietly() const {
        struct termios t;
        const pid_t foreground = tcgetpgrp(master_);
        return foreground > 0 && foreground != pid_ && tcgetattr(master_, &t) == 0 &&
               (t.c_lflag & ECHO) == 0;
    }
    bool shell_has_terminal() const { return tcgetpgrp(master_) == pid_; }
    int finish() {
        type("exit\n");
        int wstatus = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            shown();
            if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string shown_;
};

// In an interactive shell: a key typed after ^Z and fg is not echoed, and an over-long line is
// neither run by the shell nor written to its history.
TEST_F(secrets_test, job_control_in_an_interactive_shell_never_shows_the_key) {
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
    const std::string command =
        quarlock_shell_command() + "'" + plain.string() + "' '" + path("out") + "' e @/dev/tty\n";
    const std::string key =
        to_hex(reinterpret_cast<const std::uint8_t*>(random_text(32, 23).data()), 32);
    {
        SCOPED_TRACE("^Z, fg, then the key");
        interactive_shell shell(dir, path("history"));
        ASSERT_TRUE(shell.started());
        ASSERT_TRUE(shell.shows("$ "));
        shell.type(command);
        ASSERT_TRUE(wait_until([&] { return shell.job_reads_quietly(); }, std::chrono::seconds(5)));
        shell.type("\x1a");
        ASSERT_TRUE(
            wait_until([&] { return shell.shell_has_terminal(); }, std::chrono::seconds(5)));
        ASSERT_TRUE(shell.shows("Stopped"));
        shell.type("fg\n");
        // Echo goes off again once the job runs; the key is typed in any case after a while.
        EXPECT_TRUE(wait_until([&] { return shell.job_reads_quietly(); }, std::chrono::seconds(3)));
        const std::size_t before_key = shell.shown().size();
        // Encrypting, the key is typed twice.
        shell.type(key + "\n" + key + "\n");
        ASSERT_TRUE(
            wait_until([&] { return shell.shell_has_terminal(); }, std::chrono::seconds(5)));
        shell.type("echo status=$?\n");
        EXPECT_TRUE(shell.shows("status=0"));
        const std::string after = shell.shown().substr(before_key);
        EXPECT_EQ(after.find(key.substr(0, 8)), std::string::npos) << "echoed: " << after;
        EXPECT_EQ(shell.finish(), 0);
        ASSERT_EQ(run_quarlock({path("out"), path("back"), "d", key}).status, 0);
        EXPECT_EQ(read_file(path("back")), read_file(plain));
    }
    {
        SCOPED_TRACE("an over-long line");
        interactive_shell shell(dir, path("history"));
        ASSERT_TRUE(shell.started());
        ASSERT_TRUE(shell.shows("$ "));
        shell.type(command);
        ASSERT_TRUE(wait_until([&] { return shell.job_reads_quietly(); }, std::chrono::seconds(5)));
        shell.type(key + key + std::string(40, 'f') + "; echo LEAKED-$((6*7))\n");
        ASSERT_TRUE(
            wait_until([&] { return shell.shell_has_terminal(); }, std::chrono::seconds(5)));
        shell.type("echo status=$?\n");
        EXPECT_TRUE(shell.shows("status=253"));
        EXPECT_EQ(shell.finish(), 0);
        EXPECT_EQ(shell.shown().find("LEAKED-42"), std::string::npos)
            << "the shell ran the rest of the line";
        const std::string history = read_file(path("history"));
        EXPECT_EQ(history.find("LEAKED"), std::string::npos) << history;
        EXPECT_EQ(history.find(key.substr(0, 8)), std::string::npos) << history;
    }
}

}  // namespace
}  // namespace quarlock::test
