// What a run does to the output path, run against the built binary: whole or nothing, the mode a
// new file gets, standard output as the output, the key file, concurrent runs, links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/cli_fixture.hpp"
#include "tests/hex.hpp"

namespace quarlock::test {
namespace {

const std::string marker = "the old content, which must survive a failed run\n";

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// Runs the program through bash, after the given shell commands (ulimit, umask, redirections).
program_run run_in_shell(const std::string& before, const std::vector<std::string>& args,
                         const std::string& redirections = "") {
    std::string line = before + "; exec " + quarlock_shell_command();
    for (const auto& a : args) line += sh_quote(a) + " ";
    line += redirections;
    spawned s = spawn_program({"/bin/bash", "-c", line}, false);
    return finish_program(s);
}

class file_safety_test : public cli_test {
protected:
    std::string decrypted(const std::string& file) {
        write_file(path("to_check"), file);
        const program_run r = run_quarlock({path("to_check"), path("checked"), "d", key128});
        EXPECT_EQ(r.status, 0);
        const std::string back = read_file(path("checked"));
        fs::remove(path("to_check"));
        fs::remove(path("checked"));
        return back;
    }
};

struct failing_run {
    const char* label;
    std::vector<std::string> args;  // IN, OUT, SHORT stand for the plain file, the output, a 10-byte file
    std::string shell;              // run through bash after these commands, when not empty
    int status;
};

TEST_F(file_safety_test, a_failed_run_leaves_the_output_path_as_it_was) {
    write_file(path("short"), "0123456789");
    write_file(path("big"), random_text(1 << 20, 2));
    const failing_run cases[] = {
        {"usage", {"IN", "OUT", "x", key128}, "", 255},
        {"not hex", {"IN", "OUT", "e", "zz"}, "", 254},
        {"too long", {"IN", "OUT", "e", key256 + "0"}, "", 253},
        {"bad length", {"IN", "OUT", "e", "00"}, "", 252},
        {"no input", {"missing", "OUT", "e", key128}, "", 251},
        {"read error at once", {"/proc/self/mem", "OUT", "e", key128}, "", 249},
        {"too short to decrypt", {"SHORT", "OUT", "d", key128}, "", 247},
        {"no key file", {"IN", "OUT", "e", "@missing"}, "", 246},
        {"file size limit, SIGXFSZ at its default", {"BIG", "OUT", "e", key128}, "ulimit -f 100", 248},
        {"file size limit while decrypting", {"BIG", "OUT", "d", key128}, "ulimit -f 100", 248},
    };
    for (const bool existing : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (existing ? ", existing output" : ", new output"));
            fs::remove(path("out"));
            if (existing) write_file(path("out"), marker);
            const std::set<std::string> before = names();
            std::vector<std::string> args;
            for (const auto& a : c.args)
                args.push_back(a == "IN" ? plain.string() : a == "OUT" ? path("out") : a == "SHORT" ? path("short")
                               : a == "BIG" ? path("big") : a == "missing" ? path("missing")
                               : a == "@missing" ? "@" + path("missing") : a);
            const program_run r = c.shell.empty() ? run_quarlock(args) : run_in_shell(c.shell, args);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            EXPECT_NE(r.out, "");
            if (existing) {
                EXPECT_EQ(read_file(path("out")), marker);
            } else {
                EXPECT_FALSE(fs::exists(path("out")));
            }
            EXPECT_EQ(names(), before) << "a temporary was left behind";
        }
    }
}

// A slow input keeps the run going while a signal arrives.
TEST_F(file_safety_test, a_signal_mid_run_leaves_the_old_content_and_no_temporary) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = random_text(600 * 1024, 3);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (existing ? ", existing output" : ", new output"));
            fs::remove(path("out"));
            if (existing) write_file(path("out"), marker);
            const std::set<std::string> before = names();
            std::vector<std::string> args = quarlock_command();
            for (const std::string& a : {fifo, path("out"), std::string("e"), key128}) args.push_back(a);
            spawned s = spawn_program(args, false);
            const int writer = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            // More than a chunk, so that part of the output has been written when the signal comes.
            ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(s.pid, sig);
            const program_run r = finish_program(s);
            close(writer);
            EXPECT_EQ(r.signal, sig);
            if (existing) {
                EXPECT_EQ(read_file(path("out")), marker);
            } else {
                EXPECT_FALSE(fs::exists(path("out")));
            }
            EXPECT_EQ(names(), before);
        }
    }
}

TEST_F(file_safety_test, a_new_output_takes_the_inputs_read_and_write_bits_under_the_umask) {
    struct row {
        mode_t input, umask;
        mode_t new_output;
    };
    const row rows[] = {
        {0600, 022, 0600}, {0640, 022, 0640}, {0644, 022, 0644}, {0755, 022, 0644},
        {0600, 077, 0600}, {0640, 077, 0600}, {0644, 077, 0600}, {04755, 002, 0644}, {0666, 002, 0664},
    };
    for (const row& r : rows) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE("input " + std::to_string(r.input) + " umask " + std::to_string(r.umask) +
                         (existing ? " existing 0600 output" : " new output"));
            ASSERT_EQ(chmod(plain.c_str(), r.input), 0);
            fs::remove(path("out"));
            if (existing) {
                write_file(path("out"), marker);
                ASSERT_EQ(chmod(path("out").c_str(), 0600), 0);
            }
            char mask[8];
            std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(r.umask));
            ASSERT_EQ(run_in_shell(std::string("umask ") + mask, {plain.string(), path("out"), "e", key128}).status, 0);
            struct stat st;
            ASSERT_EQ(stat(path("out").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, existing ? 0600u : r.new_output);
            EXPECT_EQ(decrypted(read_file(path("out"))), read_file(plain));
        }
    }
}

TEST_F(file_safety_test, standard_output_as_the_output_is_written_as_the_shell_opened_it) {
    const std::string original = read_file(plain);
    // A pipe: the data, and nothing else, arrives on it.
    const program_run piped = run_quarlock({plain.string(), "/dev/stdout", "e", key128});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.size(), original.size() + 16);
    EXPECT_EQ(decrypted(piped.out), original);

    // > and >>: the shell's redirection decides, so >> appends.
    EXPECT_EQ(run_in_shell(":", {plain.string(), "/dev/stdout", "e", key128}, "> " + sh_quote(path("gt"))).status, 0);
    EXPECT_EQ(decrypted(read_file(path("gt"))), original);
    write_file(path("archive"), "header");
    EXPECT_EQ(run_in_shell(":", {plain.string(), "/proc/self/fd/1", "e", key128}, ">> " + sh_quote(path("archive"))).status, 0);
    const std::string archive = read_file(path("archive"));
    ASSERT_EQ(archive.size(), 6 + original.size() + 16);
    EXPECT_EQ(archive.substr(0, 6), "header");
    EXPECT_EQ(decrypted(archive.substr(6)), original);

    // Standard output open on the input: refused, and the message goes to standard error.
    const program_run same = run_in_shell(":", {plain.string(), "/dev/stdout", "e", key128}, "1<> " + sh_quote(plain.string()));
    EXPECT_EQ(same.status, 250);
    EXPECT_EQ(same.err, "The output file: /dev/stdout is the same as the input file\n");
    EXPECT_EQ(read_file(plain), original);

    // A write failure on standard output is reported on standard error.
    const program_run full = run_in_shell(":", {plain.string(), "/dev/stdout", "e", key128}, "> /dev/full");
    EXPECT_EQ(full.status, 248);
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err, "Error writing to output file: /dev/stdout\n");
    ASSERT_TRUE(fs::exists("/dev/full"));
}

TEST_F(file_safety_test, the_output_may_not_be_the_key_file_by_any_name) {
    const std::string key_file = path("only.key");
    write_file(key_file, key128 + "\n");
    write_file(path("enc"), std::string(100, 'x'));
    fs::create_hard_link(key_file, path("hard.key"));
    fs::create_symlink(key_file, path("soft.key"));
    for (const std::string& out : {key_file, path("hard.key"), path("soft.key")}) {
        for (const char* mode : {"e", "d"}) {
            SCOPED_TRACE(out + " " + mode);
            const std::string in = mode[0] == 'e' ? plain.string() : path("enc");
            expect_failure(run_quarlock({in, out, mode, "@" + key_file}), 250,
                           "The output file: " + out + " is the same as the key file\n");
            EXPECT_EQ(read_file(key_file), key128 + "\n");
        }
    }
}

TEST_F(file_safety_test, concurrent_runs_on_one_output_leave_one_whole_result) {
    const std::string a = random_text(3 << 20, 4), b = random_text(3 << 20, 5);
    write_file(path("a"), a);
    write_file(path("b"), b);
    for (int round = 0; round < 4; ++round) {
        std::vector<std::string> first = quarlock_command(), second = quarlock_command();
        for (const std::string& x : {path("a"), path("out"), std::string("e"), key128}) first.push_back(x);
        for (const std::string& x : {path("b"), path("out"), std::string("e"), key128}) second.push_back(x);
        spawned one = spawn_program(first, false), two = spawn_program(second, false);
        EXPECT_EQ(finish_program(one).status, 0);
        EXPECT_EQ(finish_program(two).status, 0);
        const std::string back = decrypted(read_file(path("out")));
        EXPECT_TRUE(back == a || back == b) << "round " << round;
    }
}

TEST_F(file_safety_test, links_to_the_output_see_the_new_content) {
    write_file(path("out"), marker);
    fs::create_hard_link(path("out"), path("other_name"));
    ASSERT_EQ(run_quarlock({plain.string(), path("out"), "e", key128}).status, 0);
    EXPECT_EQ(read_file(path("out")), read_file(path("other_name")));
    EXPECT_EQ(decrypted(read_file(path("other_name"))), read_file(plain));
    EXPECT_EQ(fs::hard_link_count(path("out")), 2u);

    write_file(path("target"), marker);
    fs::create_symlink("target", path("link"));
    ASSERT_EQ(run_quarlock({plain.string(), path("link"), "e", key128}).status, 0);
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(decrypted(read_file(path("target"))), read_file(plain));

    // A link that points nowhere yet: the file is created where it points.
    fs::create_symlink("new_target", path("dangling"));
    ASSERT_EQ(run_quarlock({plain.string(), path("dangling"), "e", key128}).status, 0);
    EXPECT_TRUE(fs::is_symlink(path("dangling")));
    EXPECT_EQ(decrypted(read_file(path("new_target"))), read_file(plain));
}

// As an ordinary user (the suite runs as root, whom directory permissions do not stop): the
// temporary is named through /proc/self/fd although the process is not dumpable, and in a
// directory where nothing can be created an existing writable output is written in place.
TEST_F(file_safety_test, an_ordinary_user_gets_whole_outputs_and_in_place_where_nothing_can_be_created) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    constexpr uid_t nobody = 65534;
    const auto as_nobody = [&](const std::vector<std::string>& args) {
        std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const auto& w : quarlock_command()) line.push_back(w);
        for (const auto& a : args) line.push_back(a);
        spawned s = spawn_program(line, false);
        return finish_program(s);
    };
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    const program_run whole = as_nobody({plain.string(), path("by_nobody"), "e", key128});
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_EQ(decrypted(read_file(path("by_nobody"))), read_file(plain));

    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    write_file(locked / "out", marker);
    ASSERT_EQ(chown((locked / "out").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    const program_run in_place = as_nobody({plain.string(), (locked / "out").string(), "e", key128});
    EXPECT_EQ(in_place.status, 0) << in_place.out << in_place.err;
    EXPECT_EQ(decrypted(read_file(locked / "out")), read_file(plain));
    // A failed run leaves the in-place file alone when it fails before writing.
    write_file(locked / "out", marker);
    EXPECT_EQ(as_nobody({path("missing"), (locked / "out").string(), "e", key128}).status, 251);
    EXPECT_EQ(as_nobody({plain.string(), (locked / "out").string(), "d", key128 + "0"}).status, 252);
    EXPECT_EQ(read_file(locked / "out"), marker);
    const program_run refused = as_nobody({plain.string(), (locked / "new").string(), "e", key128});
    EXPECT_EQ(refused.status, 250);
    EXPECT_FALSE(fs::exists(locked / "new"));
}

}  // namespace
}  // namespace quarlock::test
