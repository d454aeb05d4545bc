// The command line, run against the built binary: operands, messages, exit statuses, and the
// file faults a user can run into. The Windows build runs it too (under wine in CI), with Windows'
// own AES as the oracle and without the cases that need POSIX devices, FIFOs or a shell.
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/hex.hpp"
#if defined(_WIN32)
#include "tests/cng_oracle.hpp"
#else
#include "tests/openssl_oracle.hpp"
#endif
#include "tests/cli_fixture.hpp"

namespace quarlock::test {
namespace {

struct operand_case {
    std::vector<std::string> args;  // "IN" and "OUT" stand for an existing input and a new output
    int status;
    std::string message;
};

TEST_F(cli_test, operand_checks_in_order_with_exact_messages) {
    const std::string g_at_10 = key128.substr(0, 9) + "G" + key128.substr(10);
    const operand_case cases[] = {
        {{}, 255, usage},
        {{"IN", "OUT", "e"}, 255, usage},
        {{"IN", "OUT", "e", key128, "extra"}, 255, usage},
        {{"IN", "OUT", "", key128}, 255, usage},
        {{"IN", "OUT", "x", key128}, 255, usage},
        {{"IN", "OUT", "help", key128}, 255, usage},
        {{"IN", "OUT", "x", "nonsense"}, 255, usage},  // the mode is checked before the key
        {{"IN", "OUT", "e", ""}, 252, bad_length},
        {{"IN", "OUT", "e", key128.substr(0, 31)}, 252, bad_length},
        {{"IN", "OUT", "e", key128 + "0"}, 252, bad_length},
        {{"IN", "OUT", "e", key128 + "01234567"}, 252, bad_length},
        {{"IN", "OUT", "e", key256.substr(0, 63)}, 252, bad_length},
        {{"IN", "OUT", "e", key256 + "0"}, 253, too_long},
        {{"IN", "OUT", "e", key256 + "!"}, 253, too_long},
        {{"IN", "OUT", "e", key256 + " zz"}, 253, too_long},
        {{"IN", "OUT", "e", g_at_10}, 254, not_hex},
        {{"IN", "OUT", "e", g_at_10 + std::string(40, '0')}, 254, not_hex},
        {{"IN", "OUT", "e", "0x" + key128.substr(2)}, 254, not_hex},
        {{"IN", "OUT", "e", key128.substr(0, 30) + " f"}, 254, not_hex},
        {{"missing", "OUT", "e", "abc"}, 252, bad_length},  // the key is checked before the files
        {{"IN", "OUT", "e", key128}, 0, ""},
        {{"IN", "OUT", "E", key192}, 0, ""},
        {{"IN", "OUT", "encrypt", key256}, 0, ""},
        {{"IN", "OUT", "Ex", key128}, 0, ""},
        {{"IN", "OUT", "d", key128}, 0, ""},
        {{"IN", "OUT", "Decrypt", key256}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        std::string joined;
        for (const auto& a : c.args) {
            args.push_back(a == "IN" ? plain.string() : a == "OUT" ? path("out") : a);
            joined += "[" + a + "] ";
        }
        fs::remove(path("out"));
        SCOPED_TRACE(joined);
        expect_outcome(run_quarlock(args), c.status, c.message);
        // A run that fails before the files are opened creates no output.
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(path("out")));
        }
    }
}

TEST_F(cli_test, every_key_size_round_trips_every_length_and_matches_openssl) {
    for (const std::string& key : {key128, key192, key256}) {
        for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 40u, 100u, 4096u, 200001u}) {
            SCOPED_TRACE("key digits " + std::to_string(key.size()) + ", length " +
                         std::to_string(n));
            const std::string data = random_text(n, static_cast<unsigned>(n));
            write_file(path("f"), data);
            expect_outcome(run_quarlock({path("f"), path("f.enc"), "e", key}), 0, "");
            const std::string enc = read_file(path("f.enc"));
            ASSERT_EQ(enc.size(), n + 16);
            const bytes file(enc.begin(), enc.end()), plain_bytes(data.begin(), data.end());
            // The IV is whatever the run drew: its first bytes lead the file, and in the short form
            // the rest of it leads the one encrypted block. Given it, the file must match OpenSSL.
            bytes iv(file.begin(), file.begin() + 16);
            if (n < 16) {
#if defined(_WIN32)
                const bytes block =
                    cng_run("ECB", false, from_hex(key), nullptr,
#else
                const bytes block =
                    openssl_run("ECB", false, from_hex(key), nullptr,
#endif
                            bytes(file.begin() + static_cast<std::ptrdiff_t>(n), file.end()));
                iv.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
                iv.insert(iv.end(), block.begin(),
                          block.begin() + static_cast<std::ptrdiff_t>(16 - n));
            }
            EXPECT_TRUE(same_bytes(file, oracle_encrypt(from_hex(key), iv.data(), plain_bytes)));
            expect_outcome(run_quarlock({path("f.enc"), path("f.dec"), "d", key}), 0, "");
            EXPECT_TRUE(same_bytes(read_file(path("f.dec")), data));
        }
    }
}

TEST_F(cli_test, key_case_does_not_matter_and_two_encryptions_differ) {
    std::string upper = key128, mixed = key128;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    ASSERT_EQ(run_quarlock({plain.string(), path("a"), "e", key128}).status, 0);
    ASSERT_EQ(run_quarlock({plain.string(), path("b"), "e", key128}).status, 0);
    EXPECT_NE(read_file(path("a")), read_file(path("b")));
    for (const std::string& k : {upper, mixed}) {
        ASSERT_EQ(run_quarlock({path("a"), path("back"), "d", k}).status, 0);
        EXPECT_EQ(read_file(path("back")), read_file(plain));
    }
}

TEST_F(cli_test, file_open_failures) {
    const std::string in_msg = "The input file: %s could not be opened\n";
    auto with = [](std::string format, const std::string& name) {
        return format.replace(format.find("%s"), 2, name);
    };
    const std::string missing = path("missing");
    expect_outcome(run_quarlock({missing, path("out"), "e", key128}), 251, with(in_msg, missing));
    EXPECT_FALSE(fs::exists(path("out")));

    fs::create_directory(path("a_dir"));
    expect_outcome(run_quarlock({path("a_dir"), path("out"), "e", key128}), 251,
                   with(in_msg, path("a_dir")));
    EXPECT_FALSE(fs::exists(path("out")));

    const std::string out_msg = "The output file: %s could not be opened\n";
    const std::string nowhere = path("no/such/dir/out");
    expect_outcome(run_quarlock({plain.string(), nowhere, "e", key128}), 250,
                   with(out_msg, nowhere));
    expect_outcome(run_quarlock({plain.string(), path("a_dir"), "e", key128}), 250,
                   with(out_msg, path("a_dir")));
}

// Names with spaces and letters outside ASCII serve as input, output and key file, and a message
// shows such a name as its UTF-8 bytes (Windows converts its UTF-16 operands once).
TEST_F(cli_test, names_with_spaces_and_letters_outside_ascii) {
    const auto utf8 = [](const fs::path& p) {
        const auto u = p.u8string();
        return std::string(u.begin(), u.end());
    };
    const fs::path in = dir / fs::path(u8"donn\u00e9es \u00e0 chiffrer \u00fc.bin");
    const fs::path out = dir / fs::path(u8"\u79d8\u5bc6 \u30d5\u30a1\u30a4\u30eb.enc");
    const fs::path back = dir / fs::path(u8"zur\u00fcck \u03a9.bin");
    const fs::path key = dir / fs::path(u8"cl\u00e9 du fichier.txt");
    write_file(in, random_text(3000, 5));
    write_file(key, key192 + "\n");
    expect_outcome(run_quarlock({utf8(in), utf8(out), "e", "@" + utf8(key)}), 0, "");
    EXPECT_EQ(fs::file_size(out), 3016u);
    expect_outcome(run_quarlock({utf8(out), utf8(back), "d", key192}), 0, "");
    EXPECT_EQ(read_file(back), read_file(in));
    const fs::path missing =
        dir / fs::path(u8"\u043d\u0435\u0442 \u0444\u0430\u0439\u043b\u0430.txt");
    expect_outcome(run_quarlock({utf8(missing), utf8(back), "e", key128}), 251,
                   "The input file: " + utf8(missing) + " could not be opened\n");
    expect_outcome(run_quarlock({utf8(in), utf8(back), "e", "@" + utf8(missing)}), 246,
                   "The key file: " + utf8(missing) + " could not be opened\n");
}

TEST_F(cli_test, the_output_may_not_be_the_input_by_any_name) {
    const std::string original = read_file(plain);
    fs::create_hard_link(plain, path("hard"));
    std::vector<std::string> names = {plain.string(), path("hard"), dir.string() + "/./plain"};
    if (make_symlink(plain, path("soft")))
        names.push_back(path("soft"));
    else
        std::cerr << "no symbolic links here: that name is not tried\n";
    for (const std::string& out : names) {
        for (const char* mode : {"e", "d"}) {
            SCOPED_TRACE(out + " " + mode);
            expect_outcome(run_quarlock({plain.string(), out, mode, key128}), 250,
                           "The output file: " + out + " is the same as the input file\n");
            EXPECT_EQ(read_file(plain), original);
        }
    }
}

#if !defined(_WIN32)
// POSIX only: /dev/full.
TEST_F(cli_test, write_failures_at_close_and_midway_are_reported) {
    const std::string msg = "Error writing to output file: /dev/full\n";
    write_file(path("small"), "hello");
    write_file(path("large"), random_text(3 << 20, 2));
    for (const char* in : {"small", "large"}) {
        SCOPED_TRACE(in);
        expect_outcome(run_quarlock({path(in), "/dev/full", "e", key128}), 248, msg);
    }
    write_file(path("enc_small"), random_text(40, 3));
    expect_outcome(run_quarlock({path("enc_small"), "/dev/full", "d", key128}), 248, msg);
    ASSERT_TRUE(fs::exists("/dev/full"));
}

#endif

TEST_F(cli_test, read_failures_and_short_encrypted_inputs) {
#if !defined(_WIN32)
    expect_outcome(run_quarlock({"/proc/self/mem", path("out"), "e", key128}), 249,
                   "Error reading from input file: /proc/self/mem\n");
    expect_outcome(run_quarlock({"/proc/self/mem", path("out"), "d", key128}), 249,
                   "Error reading from input file: /proc/self/mem\n");
#endif
    for (std::size_t n : {0u, 1u, 15u}) {
        write_file(path("short"), std::string(n, 'x'));
        expect_outcome(
            run_quarlock({path("short"), path("out"), "d", key128}), 247,
            "The input file: " + path("short") + " is too short to be an encrypted file\n");
    }
    write_file(path("sixteen"), std::string(16, 'x'));
    expect_outcome(run_quarlock({path("sixteen"), path("out"), "d", key128}), 0, "");
    EXPECT_EQ(fs::file_size(path("out")), 0u);
}

struct key_file_case {
    const char* label;
    std::string content;
    int status;
    std::string message;
};

TEST_F(cli_test, a_key_file_holds_the_key_on_its_first_line) {
    const key_file_case cases[] = {
        {"digits and a newline", key256 + "\n", 0, ""},
        {"no newline", key128, 0, ""},
        {"trailing blanks and CRLF", key128 + " \t \r\n", 0, ""},
        {"anything after the first line", key192 + "\nJUNK\n" + std::string(100000, 'x'), 0, ""},
        {"trailing blanks up to the bound", key256 + std::string(16, ' ') + "\n", 0, ""},
        // The bound counts the key text, after its trailing blanks are dropped.
        {"trailing blanks and CRLF past the bound", key256 + std::string(16, ' ') + "\r\n", 0, ""},
        {"a line of blanks far past the bound", key128 + std::string(5000, ' ') + "\t\r\n", 0, ""},
        {"key text over the bound", "G" + std::string(80, 'x') + "\n", 253, too_long},
        {"key text up to the bound", "G" + std::string(79, 'x') + "  \n", 254, not_hex},
        {"a blank inside the key text", key128 + " " + key128 + "\n", 254, not_hex},
        {"two half keys on two lines", key128.substr(0, 16) + "\n" + key128.substr(16) + "\n", 252,
         bad_length},
        {"leading space", " " + key128, 254, not_hex},
        {"a G", "G" + key128.substr(1), 254, not_hex},
        {"65 digits", key256 + "0\n", 253, too_long},
        {"31 digits", key128.substr(1) + "\n", 252, bad_length},
        {"empty", "", 252, bad_length},
        {"an empty first line", "\n" + key128, 252, bad_length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(path("key"), c.content);
        fs::remove(path("out"));
        expect_outcome(run_quarlock({plain.string(), path("out"), "e", "@" + path("key")}),
                       c.status, c.message);
        if (c.status == 0) {
            std::string digits = c.content.substr(0, c.content.find('\n'));
            digits.erase(digits.find_last_not_of(" \t\r") + 1);
            ASSERT_EQ(run_quarlock({path("out"), path("back"), "d", digits}).status, 0);
            EXPECT_EQ(read_file(path("back")), read_file(plain));
        } else {
            EXPECT_FALSE(fs::exists(path("out")));
        }
    }
}

// UTF-16 text of an ASCII string, with its byte-order mark, as PowerShell 5.1's > writes it.
std::string utf16(const std::string& text, bool big_endian) {
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : text) {
        if (big_endian) out += '\0';
        out += c;
        if (!big_endian) out += '\0';
    }
    return out;
}

// Key files as editors write them: a UTF-8 byte-order mark is skipped, a UTF-16 file with one is
// read as its text, and the 80-character rule counts the key text; nothing else changes.
TEST_F(cli_test, key_files_with_a_byte_order_mark_hold_their_text) {
    const std::string bom = "\xEF\xBB\xBF";
    struct bom_case {
        const char* label;
        std::string content;
        int status;
        std::string message;  // or, when the run succeeds, the key as digits
    };
    const bom_case cases[] = {
        {"UTF-8 with a mark (Notepad)", bom + key256, 0, key256},
        {"UTF-8 with a mark and CRLF", bom + key128 + "\r\n", 0, key128},
        {"UTF-16LE with a mark and CRLF (PowerShell)", utf16(key256 + "\r\n", false), 0, key256},
        {"UTF-16BE with a mark", utf16(key192 + "\n", true), 0, key192},
        {"UTF-16LE, blanks up to the bound", utf16(key256 + std::string(16, ' ') + "\r\n", false),
         0, key256},
        {"UTF-16LE, a second line", utf16(key128 + "\r\nJUNK\r\n", false), 0, key128},
        {"UTF-16LE, key text over the bound", utf16("G" + std::string(80, 'x'), false), 253,
         too_long},
        {"UTF-16LE, a character outside ASCII", std::string("\xFF\xFE\xE9\x00" "0\x00", 6), 254,
         not_hex},
        {"UTF-16LE, an odd last byte", utf16(key128, false) + "0", 254, not_hex},
        {"UTF-8 mark over the bound", bom + "G" + std::string(80, 'x'), 253, too_long},
        {"UTF-8 mark twice", bom + bom + key128, 254, not_hex},
        {"half a UTF-8 mark", "\xEF\xBB" + key128, 254, not_hex},
        {"a mark alone", bom, 252, bad_length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(path("key"), c.content);
        fs::remove(path("out"));
        expect_outcome(run_quarlock({plain.string(), path("out"), "e", "@" + path("key")}),
                       c.status, c.status == 0 ? "" : c.message);
        if (c.status == 0) {
            // Decrypted with the key typed as digits: the same key.
            ASSERT_EQ(run_quarlock({path("out"), path("back"), "d", c.message}).status, 0);
            EXPECT_EQ(read_file(path("back")), read_file(plain));
        }
    }
}

#if !defined(_WIN32)
// A first line of endless blanks after the key is read in bounded time, from a file in blocks
// and from a pipe without going past its line feed; the key before them decides.
TEST_F(cli_test, a_key_line_of_endless_blanks_is_read_in_bounded_time) {
    const std::string blanks(16u << 20, ' ');
    write_file(path("key"), key128 + blanks + "\n");
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "pipe" : "file");
        fs::remove(path("out"));
        const std::string line =
            (piped ? "cat " + std::string("'") + path("key") + "' | " : std::string()) +
            quarlock_shell_command() + "'" + plain.string() + "' '" + path("out") + "' e " +
            (piped ? "@/dev/stdin" : "'@" + path("key") + "'");
        spawned s = spawn_program({"/bin/sh", "-c", line}, false);
        // Byte by byte, 16 MiB took ten seconds.
        EXPECT_EQ(wait_for_exit(s.pid, std::chrono::seconds(3)), 0);
        close(s.out_fd);
        close(s.err_fd);
        ASSERT_EQ(run_quarlock({path("out"), path("back"), "d", key128}).status, 0);
        EXPECT_EQ(read_file(path("back")), read_file(plain));
    }
}
#endif

TEST_F(cli_test, key_file_faults_and_the_key_from_a_pipe) {
    const std::string missing = path("no_key");
    // The key file is read before the input file is opened.
    expect_outcome(run_quarlock({path("no_input"), path("out"), "e", "@" + missing}), 246,
                   "The key file: " + missing + " could not be opened\n");
    EXPECT_FALSE(fs::exists(path("out")));
    fs::create_directory(path("key_dir"));
    expect_outcome(run_quarlock({plain.string(), path("out"), "e", "@" + path("key_dir")}), 246,
                   "The key file: " + path("key_dir") + " could not be opened\n");
    expect_outcome(run_quarlock({plain.string(), path("out"), "e", "@"}), 246,
                   "The key file:  could not be opened\n");
    EXPECT_FALSE(fs::exists(path("out")));

#if !defined(_WIN32)
    // Reading stops at the bound or the first line feed, so endless sources end the run at once.
    expect_outcome(run_quarlock({plain.string(), path("out"), "e", "@/dev/zero"}), 253, too_long);
    spawned yes = spawn_program({"/bin/sh", "-c",
                                 "yes '' | " + quarlock_shell_command() + "'" + plain.string() +
                                     "' '" + path("out") + "' e @/dev/stdin"},
                                false);
    EXPECT_EQ(wait_for_exit(yes.pid, std::chrono::seconds(5)), 252);
    close(yes.out_fd);
    close(yes.err_fd);
    // The first line is taken as soon as it arrives: the run ends while the pipe stays open.
    std::vector<std::string> args = quarlock_command();
    for (const std::string& a :
         {plain.string(), path("slow"), std::string("e"), std::string("@/dev/stdin")})
        args.push_back(a);
    spawned slow = spawn_program(args, true);
    const std::string line = key128 + "\n";
    ASSERT_EQ(write(slow.in_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(wait_for_exit(slow.pid, std::chrono::seconds(5)), 0);
    close(slow.in_fd);
    close(slow.out_fd);
    close(slow.err_fd);
    EXPECT_EQ(fs::file_size(path("slow")), 1016u);
#endif

    const std::string piped = key256 + "\n";
    expect_outcome(run_quarlock({plain.string(), path("out"), "e", "@/dev/stdin"}, &piped), 0, "");
    expect_outcome(run_quarlock({path("out"), path("back"), "d", key256}), 0, "");
    EXPECT_EQ(read_file(path("back")), read_file(plain));
}

#if !defined(_WIN32)
// The program blocks opening a FIFO as its input until a writer comes, which happens only
// after the key was taken: the process list must no longer show it then.
TEST_F(cli_test, a_key_operand_is_gone_from_the_process_list_once_taken) {
    if (quarlock_command().size() > 1)
        GTEST_SKIP() << "under an emulator the process list shows the emulator's own arguments";
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    spawned s = spawn_program({QUARLOCK_BINARY, fifo, path("out"), "e", key256}, false);
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string cmdline = read_file("/proc/" + std::to_string(s.pid) + "/cmdline");
    EXPECT_EQ(cmdline.find(key256.substr(0, 16)), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find(fifo), std::string::npos) << cmdline;
    ASSERT_EQ(write(writer, "secret", 6), 6);
    close(writer);
    const program_run r = finish_program(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::file_size(path("out")), 22u);
}

// A key given in the mode's place passes the mode check when it starts with d or e: it is gone
// from the process list by the time the key file (a FIFO, which blocks) is read.
TEST_F(cli_test, a_key_in_the_modes_place_is_gone_from_the_process_list_at_once) {
    if (quarlock_command().size() > 1)
        GTEST_SKIP() << "under an emulator the process list shows the emulator's own arguments";
    const std::string fifo = path("key_fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string key = "e" + key256.substr(1);
    spawned s = spawn_program({QUARLOCK_BINARY, plain.string(), path("out"), key, "@" + fifo}, false);
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::string cmdline = read_file("/proc/" + std::to_string(s.pid) + "/cmdline");
    EXPECT_EQ(cmdline.find(key.substr(0, 16)), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(key.substr(48)), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find(fifo), std::string::npos) << cmdline;
    ASSERT_EQ(write(writer, "zz\n", 3), 3);
    close(writer);
    expect_outcome(finish_program(s), 254, not_hex);
}
#endif

}  // namespace
}  // namespace quarlock::test
