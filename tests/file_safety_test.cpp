// What a run does to the output path, run against the built binary: whole or nothing, the mode a
// new file gets, standard output as the output, the key file, concurrent runs, links.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>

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

bool is_root() { return geteuid() == 0; }
bool cross_built() { return !std::string(QUARLOCK_EMULATOR).empty(); }

// Whether this process's system calls carry project ids: qemu-user has no FS_IOC_FSGETXATTR for
// some targets, so neither the tests nor the program under it can read or keep one there.
bool project_ids_reach_programs() {
#ifdef FS_IOC_FSGETXATTR
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    struct fsxattr attributes {};
    const bool missing = ioctl(fd, FS_IOC_FSGETXATTR, &attributes) != 0 && errno == ENOSYS;
    close(fd);
    return !missing;
#else
    return false;
#endif
}

// A shell command for setting up a case; true if it succeeded.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A file system mounted for one test, unmounted (lazily, should something still hold it) after.
struct scratch_mount {
    fs::path at;
    std::string skip;  // why the mount could not be made, when it could not
    bool fuse = false;
    scratch_mount(const fs::path& where, const std::string& kind,
                  const fs::path& image_or_source = {}, const std::string& options = "")
        : at(where) {
        fs::create_directories(at);
        if (!is_root()) {
            skip = "mounting needs root";
            return;
        }
        std::string command;
        if (kind == "tmpfs") {
            command = "mount -t tmpfs -o size=16m quarlock-test " + sh_quote(at.string());
        } else if (kind == "ext4-16-inodes") {
            if (access("/dev/loop-control", F_OK) != 0) {
                skip = "no loop device on this machine";
                return;
            }
            command = "truncate -s 8M " + sh_quote(image_or_source.string()) +
                      " && mkfs.ext4 -q -F -N 16 " + sh_quote(image_or_source.string()) +
                      " && mount -o loop " + sh_quote(image_or_source.string()) + " " +
                      sh_quote(at.string());
        } else if (kind == "ext4" || kind == "xfs" || kind == "btrfs") {
            const std::string mkfs = "/usr/sbin/mkfs." + kind;
            if (access("/dev/loop-control", F_OK) != 0 || access(mkfs.c_str(), X_OK) != 0) {
                skip = "no loop device or no " + mkfs + " on this machine";
                return;
            }
            const std::string image = sh_quote(image_or_source.string());
            // btrfs wants some 110 MiB at least; 320 MiB suits all three.
            command = "truncate -s 320M " + image + " && " + mkfs + " -q " + options +
                      (kind == "ext4" ? " -F " : " -f ") + image + " && mount -o loop" +
                      " " + image + " " + sh_quote(at.string());
        } else if (kind == "bindfs") {
            if (access("/usr/bin/bindfs", X_OK) != 0 || access("/dev/fuse", F_OK) != 0) {
                skip = "bindfs or /dev/fuse missing (FUSE, which has no O_TMPFILE)";
                return;
            }
            fuse = true;
            command = "bindfs " + options + sh_quote(image_or_source.string()) + " " +
                      sh_quote(at.string());
        }
        if (!shell("{ " + command + "; } >/dev/null 2>&1"))
            skip = "could not mount " + kind + " (" + command + ")";
        else
            chmod(at.c_str(), 0777);
    }
    ~scratch_mount() {
        if (!skip.empty()) return;
        if (fuse && shell("fusermount -u " + sh_quote(at.string()) + " 2>/dev/null")) return;
        umount2(at.c_str(), MNT_DETACH);
    }
};

std::set<std::string> names_in(const fs::path& d) {
    std::set<std::string> all;
    for (const auto& e : fs::directory_iterator(d)) all.insert(e.path().filename().string());
    return all;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string command_output(const std::string& command) {
    std::string text;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        pclose(f);
    }
    return text;
}

// The program as another user needs a copy of itself (and of the fault shim) where that user
// can reach it: the build tree may sit in a directory only its owner can enter.
struct reachable_copies {
    fs::path at;
    std::string binary, shim;
    reachable_copies() {
        std::string templ = (fs::temp_directory_path() / "quarlock-bin-XXXXXX").string();
        if (!mkdtemp(templ.data())) return;
        at = templ;
        chmod(at.c_str(), 0755);
        binary = (at / "quarlock").string();
        fs::copy_file(QUARLOCK_BINARY, binary);
        chmod(binary.c_str(), 0755);
#ifdef QUARLOCK_FAULT_SHIM
        shim = (at / "fault_shim.so").string();
        fs::copy_file(QUARLOCK_FAULT_SHIM, shim);
        chmod(shim.c_str(), 0755);
#endif
    }
    ~reachable_copies() {
        std::error_code ignored;
        if (!at.empty()) fs::remove_all(at, ignored);
    }
};

struct run_options {
    std::vector<std::string> env{};  // NAME=value, for the fault shim among others
    bool as_nobody = false;
    std::string redirections{};  // through bash when not empty
    std::string shell_before{};  // bash commands before the program (ulimit), when not empty
};

constexpr uid_t nobody_uid = 65534;

class file_safety_test : public cli_test {
protected:
    // Runs the program with the options given; the fault shim is preloaded when env names a fault.
    program_run run_with(const run_options& o, const std::vector<std::string>& args) {
        if (!copies) copies = std::make_unique<reachable_copies>();
        std::vector<std::string> line;
        if (o.as_nobody)
            line = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        if (!o.env.empty()) {
            line.emplace_back("/usr/bin/env");
            bool faults = false;
            for (const auto& e : o.env) {
                line.push_back(e);
                faults = faults || e.rfind("QUARLOCK_FAULT_", 0) == 0;
            }
            if (faults) {
                line.push_back("LD_PRELOAD=" + copies->shim);
                // A sanitizer's runtime then is not the first library; it works all the same.
                line.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
            }
        }
        std::vector<std::string> program = quarlock_command();
        program.back() = copies->binary;
        if (!o.redirections.empty() || !o.shell_before.empty()) {
            std::string text = (o.shell_before.empty() ? "" : o.shell_before + "; ") + "exec ";
            for (const auto& w : program) text += sh_quote(w) + " ";
            for (const auto& a : args) text += sh_quote(a) + " ";
            line.insert(line.end(), {"/bin/bash", "-c", text + o.redirections});
        } else {
            line.insert(line.end(), program.begin(), program.end());
            line.insert(line.end(), args.begin(), args.end());
        }
        spawned sp = spawn_program(line, false);
        return finish_program(sp);
    }
    static bool shim_usable() {
#ifdef QUARLOCK_FAULT_SHIM
        return !cross_built();
#else
        return false;
#endif
    }
    std::unique_ptr<reachable_copies> copies;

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
    std::vector<std::string>
        args;           // IN, OUT, SHORT stand for the plain file, the output, a 10-byte file
    std::string shell;  // run through bash after these commands, when not empty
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
        {"file size limit, SIGXFSZ at its default",
         {"BIG", "OUT", "e", key128},
         "ulimit -f 100",
         248},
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
                args.push_back(a == "IN"         ? plain.string()
                               : a == "OUT"      ? path("out")
                               : a == "SHORT"    ? path("short")
                               : a == "BIG"      ? path("big")
                               : a == "missing"  ? path("missing")
                               : a == "@missing" ? "@" + path("missing")
                                                 : a);
            const program_run r =
                c.shell.empty() ? run_quarlock(args) : run_in_shell(c.shell, args);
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

// A slow input keeps the run going while a signal arrives. Every signal that ends a process by
// default, where the temporary is nameless (ext4 or tmpfs with O_TMPFILE) and where it has a name
// (FUSE without O_TMPFILE, or O_TMPFILE refused by the fault shim); after SIGKILL, which cannot
// be caught, a named temporary may remain, never a changed output.
TEST_F(file_safety_test, a_signal_mid_run_leaves_the_old_content_and_no_temporary) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = random_text(600 * 1024, 3);
    std::vector<int> signals = {SIGINT,   SIGTERM,  SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1,
                                SIGUSR2,  SIGXCPU,  SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV,
                                SIGBUS,   SIGTRAP,  SIGSYS,    SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
                                // Not on every processor (MIPS has none).
                                SIGSTKFLT,
#endif
                                SIGRTMIN, SIGRTMAX, SIGKILL};
    // An emulator takes the faults and some real-time signals for itself.
    if (cross_built())
        signals = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGALRM, SIGUSR1,
                   SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGKILL};
    struct place {
        std::string label;
        fs::path directory;
        run_options options;
        bool named;
    };
    std::vector<place> places = {
        {QUARLOCK_HAVE_O_TMPFILE ? "nameless temporary" : "named temporary (plain POSIX build)",
         dir / "plain_dir",
         {},
         !QUARLOCK_HAVE_O_TMPFILE}};
    fs::create_directory(dir / "plain_dir");
    if (shim_usable())
        places.push_back({"named temporary (O_TMPFILE refused)",
                          dir / "shim_dir",
                          {.env = {"QUARLOCK_FAULT_TMPFILE=95"}},
                          true});
    fs::create_directory(dir / "shim_dir");
    fs::create_directory(dir / "fuse_source");
    scratch_mount fuse(dir / "fuse", "bindfs", dir / "fuse_source");
    if (fuse.skip.empty())
        places.push_back({"named temporary (FUSE)", fuse.at, {}, true});
    else
        std::cout << "named temporaries on FUSE not tested: " << fuse.skip << "\n";
    if (!copies) copies = std::make_unique<reachable_copies>();
    for (const place& where : places) {
        for (const int sig : signals) {
            for (const bool existing : {true, false}) {
                SCOPED_TRACE(where.label + ", " + strsignal(sig) +
                             (existing ? ", existing output" : ", new output"));
                const fs::path out = where.directory / "out";
                fs::remove(out);
                if (existing) write_file(out, marker);
                const std::set<std::string> before = names_in(where.directory);
                std::vector<std::string> args;
                if (!where.options.env.empty()) {
                    args = {"/usr/bin/env", "LD_PRELOAD=" + copies->shim,
                            "ASAN_OPTIONS=verify_asan_link_order=0"};
                    args.insert(args.end(), where.options.env.begin(), where.options.env.end());
                }
                for (const auto& w : quarlock_command()) args.push_back(w);
                for (const std::string& a : {fifo, out.string(), std::string("e"), key128})
                    args.push_back(a);
                spawned sp = spawn_program(args, false);
                const int writer = open(fifo.c_str(), O_WRONLY);
                ASSERT_GE(writer, 0);
                // More than a chunk, so that part of the output has been written when the signal comes.
                ASSERT_EQ(write(writer, data.data(), data.size()),
                          static_cast<ssize_t>(data.size()));
                // The signal comes once part of the output is in the temporary.
                EXPECT_TRUE(wait_until(
                    [&] {
                        return has_a_temporary_in(sp.pid, where.directory,
                                                  fs::weakly_canonical(out), 1);
                    },
                    std::chrono::seconds(20)))
                    << "no output in a temporary";
                if (where.named) {
                    // The case is only worth its name if a named temporary is there to remove.
                    EXPECT_GT(names_in(where.directory).size(), before.size());
                }
                kill(sp.pid, sig);
                const program_run r = finish_program(sp);
                close(writer);
                EXPECT_EQ(r.signal, sig);
                if (existing) {
                    EXPECT_EQ(read_file(out), marker);
                } else {
                    EXPECT_FALSE(fs::exists(out));
                }
                if (sig != SIGKILL || !where.named) {
                    EXPECT_EQ(names_in(where.directory), before);
                }
                for (const auto& name : names_in(where.directory))
                    if (!before.contains(name)) fs::remove(where.directory / name);
            }
        }
    }
}

// A signal the caller ignores (nohup, a background job's SIGINT) stays ignored: it arrives mid-run
// and the run goes on to a whole output. The test above has the same signals end a run.
TEST_F(file_safety_test, a_signal_the_caller_ignores_stays_ignored) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = random_text(600 * 1024, 11);
    std::vector<int> signals = {SIGHUP, SIGINT, SIGTERM, SIGUSR1};
    if (!cross_built()) signals.push_back(SIGRTMIN);
    // A run the signal did end leaves the pipe without a reader: a failed write, not our end.
    struct sigpipe_ignored {
        struct sigaction before {};
        sigpipe_ignored() {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &before);
        }
        ~sigpipe_ignored() { sigaction(SIGPIPE, &before, nullptr); }
        sigpipe_ignored(const sigpipe_ignored&) = delete;
        sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;
    } const guard;
    for (const int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(path("out"));
        // By name: the shell is the build machine's, whose numbers differ on some targets (MIPS).
        // Real-time signals have no short name and run only where the numbers are the host's.
        const char* abbreviation = sigabbrev_np(sig);
        const std::string line = "trap '' " +
                                 (abbreviation ? std::string(abbreviation) : std::to_string(sig)) +
                                 "; exec " +
                                 quarlock_shell_command() + sh_quote(fifo) + " " +
                                 sh_quote(path("out")) + " e " + key128;
        spawned sp = spawn_program({"/bin/bash", "-c", line}, false);
        const int writer = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        // More than the pipe holds: once written, the run is reading, its handlers in place.
        const std::size_t half = data.size() / 2;
        ASSERT_EQ(write(writer, data.data(), half), static_cast<ssize_t>(half));
        kill(sp.pid, sig);
        ASSERT_EQ(write(writer, data.data() + half, data.size() - half),
                  static_cast<ssize_t>(data.size() - half));
        close(writer);
        const program_run r = finish_program(sp);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const program_run back = run_quarlock({path("out"), path("back"), "d", key128});
        EXPECT_EQ(back.status, 0) << back.out;
        EXPECT_EQ(read_file(path("back")), data);
    }
}

// Descriptor 1's regular file as the output (>>, 1<>) is put back to its size at the start when
// the run fails or is ended by a signal.
TEST_F(file_safety_test, standard_outputs_file_is_put_back_to_its_size_on_failure_and_signal) {
    const std::string log_text = "27 bytes of an earlier log\n";
    write_file(path("big"), random_text(1 << 20, 6));
    for (const char* redirect : {">>", "1<>"}) {
        SCOPED_TRACE(redirect);
        write_file(path("log"), log_text);
        const program_run limited =
            run_in_shell("ulimit -f 100", {path("big"), "/dev/stdout", "e", key128},
                         std::string(redirect) + " " + sh_quote(path("log")));
        EXPECT_EQ(limited.status, 248);
        EXPECT_EQ(limited.err, "Error writing to output file: /dev/stdout\n");
        // 1<> writes from the start, over what was there: only the size can be given back.
        if (std::string(redirect) == ">>") {
            EXPECT_EQ(read_file(path("log")), log_text);
        } else {
            EXPECT_EQ(fs::file_size(path("log")), log_text.size());
        }
    }
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = random_text(600 * 1024, 7);
    for (const int sig : {SIGTERM, SIGUSR1, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        write_file(path("log"), log_text);
        const std::string line = "exec " + quarlock_shell_command() + sh_quote(fifo) +
                                 " /dev/stdout e " + key128 + " >> " + sh_quote(path("log"));
        spawned sp = spawn_program({"/bin/bash", "-c", line}, false);
        const int writer = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // Wait until the run has written into the file (an emulator starts the program slowly).
        for (int waited = 0; fs::file_size(path("log")) <= log_text.size() && waited < 1000;
             ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(fs::file_size(path("log")), log_text.size());
        kill(sp.pid, sig);
        EXPECT_EQ(finish_program(sp).signal, sig);
        close(writer);
        EXPECT_EQ(read_file(path("log")), log_text);
    }
}

// A closed pipe fails the write (-8, with its message on standard error) rather than ending the
// program by SIGPIPE, for small outputs as for large; any message meant for a standard output
// that is a closed pipe goes to standard error.
TEST_F(file_safety_test, a_closed_pipe_is_a_write_failure_with_its_message) {
    struct row {
        std::size_t input_size;
        const char* output;  // "/dev/stdout", or a file in the scratch directory
        bool input_missing;
        int status;
        std::string err;
    };
    const row rows[] = {
        {0, "/dev/stdout", false, 248, "Error writing to output file: /dev/stdout\n"},
        {1000, "/dev/stdout", false, 248, "Error writing to output file: /dev/stdout\n"},
        {3 << 20, "/dev/stdout", false, 248, "Error writing to output file: /dev/stdout\n"},
        {1000, "file", true, 251, "The input file: " + path("missing") + " could not be opened\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(std::to_string(c.input_size) + " bytes to " + c.output);
        write_file(path("in"), random_text(c.input_size, 8));
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[0]);
        const std::string out = std::string(c.output) == "file" ? path("out") : c.output;
        const std::string line = "exec " + quarlock_shell_command() +
                                 sh_quote(c.input_missing ? path("missing") : path("in")) + " " +
                                 sh_quote(out) + " e " + key128 + " >&" + std::to_string(p[1]);
        spawned sp = spawn_program({"/bin/bash", "-c", line}, false);
        close(p[1]);
        const program_run r = finish_program(sp);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(file_safety_test, a_new_output_takes_the_inputs_read_and_write_bits_under_the_umask) {
    struct row {
        mode_t input, umask;
        mode_t new_output;
    };
    const row rows[] = {
        {0600, 022, 0600}, {0640, 022, 0640},  {0644, 022, 0644},
        {0755, 022, 0644}, {0600, 077, 0600},  {0640, 077, 0600},
        {0644, 077, 0600}, {04755, 002, 0644}, {0666, 002, 0664},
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
            ASSERT_EQ(run_in_shell(std::string("umask ") + mask,
                                   {plain.string(), path("out"), "e", key128})
                          .status,
                      0);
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
    EXPECT_EQ(
        run_in_shell(":", {plain.string(), "/dev/stdout", "e", key128}, "> " + sh_quote(path("gt")))
            .status,
        0);
    EXPECT_EQ(decrypted(read_file(path("gt"))), original);
    write_file(path("archive"), "header");
    EXPECT_EQ(run_in_shell(":", {plain.string(), "/proc/self/fd/1", "e", key128},
                           ">> " + sh_quote(path("archive")))
                  .status,
              0);
    const std::string archive = read_file(path("archive"));
    ASSERT_EQ(archive.size(), 6 + original.size() + 16);
    EXPECT_EQ(archive.substr(0, 6), "header");
    EXPECT_EQ(decrypted(archive.substr(6)), original);

    // Standard output open on the input: refused, and the message goes to standard error.
    const program_run same = run_in_shell(":", {plain.string(), "/dev/stdout", "e", key128},
                                          "1<> " + sh_quote(plain.string()));
    EXPECT_EQ(same.status, 250);
    EXPECT_EQ(same.err, "The output file: /dev/stdout is the same as the input file\n");
    EXPECT_EQ(read_file(plain), original);

    // A write failure on standard output is reported on standard error.
    const program_run full =
        run_in_shell(":", {plain.string(), "/dev/stdout", "e", key128}, "> /dev/full");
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
            expect_outcome(run_quarlock({in, out, mode, "@" + key_file}), 250,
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
        for (const std::string& x : {path("a"), path("out"), std::string("e"), key128})
            first.push_back(x);
        for (const std::string& x : {path("b"), path("out"), std::string("e"), key128})
            second.push_back(x);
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
TEST_F(file_safety_test,
       an_ordinary_user_gets_whole_outputs_and_in_place_where_nothing_can_be_created) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    constexpr uid_t nobody = nobody_uid;
    const auto as_nobody = [&](const std::vector<std::string>& args) {
        return run_with({.as_nobody = true}, args);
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
    const program_run in_place =
        as_nobody({plain.string(), (locked / "out").string(), "e", key128});
    EXPECT_EQ(in_place.status, 0) << in_place.out << in_place.err;
    EXPECT_EQ(decrypted(read_file(locked / "out")), read_file(plain));
    // A failed run leaves the in-place file alone when it fails before writing.
    write_file(locked / "out", marker);
    EXPECT_EQ(as_nobody({path("missing"), (locked / "out").string(), "e", key128}).status, 251);
    EXPECT_EQ(as_nobody({plain.string(), (locked / "out").string(), "d", key128 + "0"}).status,
              252);
    EXPECT_EQ(read_file(locked / "out"), marker);
    const program_run refused = as_nobody({plain.string(), (locked / "new").string(), "e", key128});
    EXPECT_EQ(refused.status, 250);
    EXPECT_FALSE(fs::exists(locked / "new"));
}

// Fills a file system's inodes, so that no file, nameless or named, can be created on it.
void use_every_inode(const fs::path& d) {
    for (int i = 0; i < 100; ++i) {
        const int fd =
            open((d / ("filler" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return;
        close(fd);
    }
}

// Where no temporary can be made, only a directory that refuses new files for lack of permission
// or as a read-only file system sends an existing, writable output to be written in place; every other reason refuses the run
// before anything is written, the existing output byte for byte as it was.
TEST_F(file_safety_test,
       failing_to_make_the_temporary_writes_in_place_only_where_permission_is_refused) {
    struct way {
        const char* label;
        std::string fault;  // errno for the fault shim, when the way is not a real one
        const char* real;   // "", "inodes", "descriptors", "permission"
        bool in_place;      // for an existing output; a new one is refused either way
    };
    const way ways[] = {
        {"no inodes left (ext4 made with 16)", "", "inodes", false},
        {"too many open files (ulimit -n)", "", "descriptors", false},
        {"directory not writable (EACCES, as nobody)", "", "permission", true},
        {"operation not permitted (EPERM)", "1", "", true},
        {"quota exceeded (EDQUOT)", "122", "", false},
        {"no space (ENOSPC)", "28", "", false},
        {"name too long (ENAMETOOLONG)", "36", "", false},
        {"I/O error (EIO)", "5", "", false},
        // A writable file bind-mounted into a read-only directory, as cp would write it.
        {"read-only file system (EROFS)", "30", "", true},
        {"file exists under every name (EEXIST)", "17", "", false},
    };
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    const std::string expected = read_file(plain);
    for (const way& w : ways) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(std::string(w.label) + (existing ? ", existing output" : ", new output"));
            const std::string real = w.real;
            if (!w.fault.empty() && !shim_usable()) {
                std::cout << "not tested without the fault shim (cross build): " << w.label << "\n";
                continue;
            }
            if ((real == "permission" || real == "inodes") && !is_root()) {
                std::cout << "not tested (needs root to mount or to run as nobody): " << w.label
                          << "\n";
                continue;
            }
            fs::path where = dir / "case";
            std::unique_ptr<scratch_mount> mount;
            run_options options;
            fs::remove_all(where);
            fs::create_directory(where);
            if (real == "inodes") {
                mount = std::make_unique<scratch_mount>(where, "ext4-16-inodes", dir / "image");
                if (!mount->skip.empty()) {
                    std::cout << "not tested: " << w.label << ": " << mount->skip << "\n";
                    continue;
                }
            }
            const fs::path out = where / "out";
            if (existing) write_file(out, marker);
            if (real == "inodes") use_every_inode(where);
            if (real == "descriptors") options.shell_before = "ulimit -n 5";
            if (real == "permission") {
                options.as_nobody = true;
                if (existing) {
                    ASSERT_EQ(chown(out.c_str(), nobody_uid, nobody_uid), 0);
                }
                ASSERT_EQ(chmod(where.c_str(), 0755), 0);
            }
            if (!w.fault.empty()) options.env = {"QUARLOCK_FAULT_TEMPORARY=" + w.fault};
            const ino_t inode = inode_of(out);
            const std::set<std::string> before = names_in(where);
            const program_run r = run_with(options, {plain.string(), out.string(), "e", key128});
            if (existing && w.in_place) {
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_EQ(inode_of(out), inode) << "written in place";
                EXPECT_EQ(decrypted(read_file(out)), expected);
            } else {
                EXPECT_EQ(r.status, 250) << r.out << r.err;
                EXPECT_EQ(r.out, "The output file: " + out.string() + " could not be opened\n");
                if (existing) {
                    EXPECT_EQ(read_file(out), marker);
                } else {
                    EXPECT_FALSE(fs::exists(out));
                }
            }
            EXPECT_EQ(names_in(where), before) << "a temporary was left behind";
        }
    }
}

// Each rule of the output policy on a real file system: what happens to the path, and whether
// the file was replaced (a new inode) or written in place (the same one). Rules 2 and 3 have
// tests of their own above (the key file, standard output); 8 (magic links) and 9 to 11 (no
// temporary) have theirs below.
TEST_F(file_safety_test, each_rule_of_the_output_policy) {
    if (!is_root())
        GTEST_SKIP() << "the cases need root: other owners, attributes, running as nobody";
    enum class then { replaced, in_place, untouched, created };
    struct rule {
        const char* label;
        std::function<std::string()> setup;  // returns the output path
        run_options options;
        int status;
        then result;
        std::function<void(const std::string&)> check;  // more to look at afterwards
    };
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0666), 0);
    const std::string expected = read_file(plain);
    const auto owned = [&](const char* name, mode_t mode, uid_t uid) {
        const std::string out = path(name);
        write_file(out, marker);
        EXPECT_EQ(chown(out.c_str(), uid, uid), 0) << out;
        EXPECT_EQ(chmod(out.c_str(), mode), 0) << out;
        return out;
    };
    const auto stat_of = [](const std::string& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return st;
    };
    const auto acl_of = [](const std::string& p) {
        return command_output("getfacl -cp " + sh_quote(p) + " 2>&1");
    };
    const auto attrs_of = [](const std::string& p) {
        return command_output("getfattr -d -m '^(user|trusted|security)\\.' --absolute-names " +
                              sh_quote(p) + " 2>&1 | tail -n +2");
    };
    const auto flags_of = [](const std::string& p) {
        return command_output("lsattr -d " + sh_quote(p) + " 2>&1 | cut -d' ' -f1");
    };
    struct kept {
        std::string acl, attrs, flags;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    kept before_run{};
    const auto remember = [&](const std::string& p) {
        const struct stat st = stat_of(p);
        before_run = {acl_of(p), attrs_of(p), flags_of(p),
                      st.st_uid, st.st_gid,   st.st_mode & 07777};
    };
    const auto same_guards = [&](const std::string& p) {
        const struct stat st = stat_of(p);
        EXPECT_EQ(acl_of(p), before_run.acl);
        EXPECT_EQ(attrs_of(p), before_run.attrs);
        EXPECT_EQ(flags_of(p), before_run.flags);
        EXPECT_EQ(st.st_uid, before_run.uid);
        EXPECT_EQ(st.st_gid, before_run.gid);
        EXPECT_EQ(st.st_mode & 07777, before_run.mode);
    };
    const run_options nobody{.as_nobody = true};
    const rule rules[] = {
        {"1: the input", [&] { return plain.string(); }, {}, 250, then::untouched, nullptr},
        {"4: a directory",
         [&] {
             fs::create_directory(path("a_dir"));
             return path("a_dir");
         },
         {},
         250,
         then::untouched,
         nullptr},
        {"5: a read-only file of the user's own",
         [&] { return owned("read_only", 0444, nobody_uid); }, nobody, 250, then::untouched,
         nullptr},
        {"5: a file of another user, not writable to this one",
         [&] { return owned("not_mine", 0644, 0); }, nobody, 250, then::untouched, nullptr},
        {"5, root's override: a read-only file, as root",
         [&] {
             const auto o = owned("root_ro", 0444, nobody_uid);
             remember(o);
             return o;
         },
         {},
         0,
         then::replaced,
         same_guards},
        {"6: a device",
         [&] { return std::string("/dev/null"); },
         {},
         0,
         then::in_place,
         [](const std::string& p) { EXPECT_TRUE(fs::is_character_file(p)); }},
        {"7: a file with another hard link",
         [&] {
             const auto o = owned("linked", 0644, 0);
             fs::create_hard_link(o, path("linked2"));
             return o;
         },
         {},
         0,
         then::in_place,
         [&](const std::string&) { EXPECT_EQ(decrypted(read_file(path("linked2"))), expected); }},
        {"12: another user's writable file (its owner cannot be kept)",
         [&] {
             const auto o = owned("others", 0666, 0);
             remember(o);
             return o;
         },
         nobody, 0, then::in_place, same_guards},
        {"12: another user's writable file in a sticky directory",
         [&] {
             fs::create_directory(path("sticky"));
             chmod(path("sticky").c_str(), 01777);
             const std::string o = path("sticky") + "/file";
             write_file(o, marker);
             chmod(o.c_str(), 0666);
             remember(o);
             return o;
         },
         nobody, 0, then::in_place, same_guards},
        {"12: an attribute the user may read but not set (security.*)",
         [&] {
             const auto o = owned("security", 0644, nobody_uid);
             shell("setfattr -n security.quarlock_mark -v kept " + sh_quote(o));
             remember(o);
             return o;
         },
         nobody, 0, then::in_place, same_guards},
        {"13: ACL, user attribute, flag, owner, group and mode carried over",
         [&] {
             const auto o = owned("guarded", 0640, nobody_uid);
             shell("setfacl -m u:daemon:r,g:adm:rw " + sh_quote(o) +
                   " && setfattr -n user.note -v 'keep me' " + sh_quote(o) + " && chattr +d " +
                   sh_quote(o));
             remember(o);
             return o;
         },
         {},
         0,
         then::replaced,
         same_guards},
        {"13: the user's own file with an ACL, as that user",
         [&] {
             const auto o = owned("own_acl", 0600, nobody_uid);
             shell("setfacl -m u:daemon:r " + sh_quote(o) + " && setfattr -n user.note -v mine " +
                   sh_quote(o));
             remember(o);
             return o;
         },
         nobody, 0, then::replaced, same_guards},
        {"14: a new file under a default ACL gets what cp gives",
         [&] {
             fs::create_directory(path("inherits"));
             shell("setfacl -d -m u:daemon:rw " + sh_quote(path("inherits")) + " && cp " +
                   sh_quote(plain.string()) + " " + sh_quote(path("inherits") + "/by_cp"));
             return path("inherits") + "/new";
         },
         {},
         0,
         then::created,
         [&](const std::string& p) {
             EXPECT_EQ(acl_of(p), acl_of(path("inherits") + "/by_cp"));
             EXPECT_EQ(stat_of(p).st_mode & 07777,
                       stat_of(path("inherits") + "/by_cp").st_mode & 07777);
         }},
    };
    for (const rule& r : rules) {
        SCOPED_TRACE(r.label);
        const std::string out = r.setup();
        const std::string old_content = fs::is_regular_file(out) ? read_file(out) : "";
        const ino_t inode = inode_of(out);
        const program_run run = run_with(r.options, {plain.string(), out, "e", key128});
        EXPECT_EQ(run.status, r.status) << run.out << run.err;
        switch (r.result) {
            case then::untouched:
                if (fs::is_regular_file(out)) {
                    EXPECT_EQ(read_file(out), old_content);
                }
                EXPECT_NE(run.out, "");
                break;
            case then::replaced:
                EXPECT_NE(inode_of(out), inode) << "replaced through a temporary";
                EXPECT_EQ(decrypted(read_file(out)), expected);
                break;
            case then::in_place:
                EXPECT_EQ(inode_of(out), inode) << "written in place";
                if (fs::is_regular_file(out)) {
                    EXPECT_EQ(decrypted(read_file(out)), expected);
                }
                break;
            case then::created: EXPECT_EQ(decrypted(read_file(out)), expected); break;
        }
        if (r.check) r.check(out);
    }
}

// An output named by a descriptor's magic link whose link text names no file (a memfd, a
// deleted file) is written through the link, into the descriptor's file.
TEST_F(file_safety_test, a_descriptors_file_without_a_name_is_written_through_its_link) {
    const std::string expected = read_file(plain);
    for (const char* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
        for (const bool memfd : {true, false}) {
            SCOPED_TRACE(std::string(prefix) + (memfd ? " memfd" : " deleted file"));
            int fd = -1;
            if (memfd) {
                fd = static_cast<int>(syscall(SYS_memfd_create, "x", 0));
            } else {
                fd = open(path("g").c_str(), O_RDWR | O_CREAT, 0600);
                fs::remove(path("g"));
            }
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
            const std::set<std::string> before = names();
            const program_run r =
                run_quarlock({plain.string(), prefix + std::to_string(fd), "e", key128});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            std::string content(expected.size() + 16, '\0');
            EXPECT_EQ(pread(fd, content.data(), content.size() + 1, 0),
                      static_cast<ssize_t>(content.size()));
            EXPECT_EQ(decrypted(content), expected);
            EXPECT_EQ(names(), before);
            EXPECT_FALSE(fs::exists("/memfd:x (deleted)"));
            close(fd);
        }
    }
}

// Refusals that writing in place would not meet: a rename over a single-file bind mount (EBUSY),
// a directory the user may write but not read. The user gets the whole output all the same.
TEST_F(file_safety_test, refusals_writing_in_place_would_not_meet_still_give_the_output) {
    const std::string expected = read_file(plain);
    if (!is_root()) GTEST_SKIP() << "bind mounts and running as nobody need root";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
    // As root, and as a user whose file's mode lets it be written but not read.
    for (const bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "bind mount, a 0200 file as nobody" : "bind mount, as root");
        write_file(path("bound_source"), marker);
        write_file(path("bound"), "");
        if (as_nobody) {
            ASSERT_EQ(chown(path("bound_source").c_str(), nobody_uid, nobody_uid), 0);
            ASSERT_EQ(chmod(path("bound_source").c_str(), 0200), 0);
        }
        ASSERT_TRUE(shell("mount --bind " + sh_quote(path("bound_source")) + " " +
                          sh_quote(path("bound"))));
        const std::set<std::string> before = names();
        const program_run r =
            run_with({.as_nobody = as_nobody}, {plain.string(), path("bound"), "e", key128});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(decrypted(read_file(path("bound"))), expected);
        EXPECT_EQ(names(), before);
        umount2(path("bound").c_str(), MNT_DETACH);
        EXPECT_EQ(decrypted(read_file(path("bound_source"))), expected);
        fs::remove(path("bound_source"));
        fs::remove(path("bound"));
    }
    // A file system that refuses every mode change, as vfat or SMB may: the existing file is
    // written in place, decided before the input is read; a new one needs no mode change.
    fs::create_directory(dir / "modeless_source");
    scratch_mount modeless(dir / "modeless", "bindfs", dir / "modeless_source", "--chmod-deny ");
    if (modeless.skip.empty()) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(existing ? "no modes, existing output" : "no modes, new output");
            const fs::path out = modeless.at / "out";
            fs::remove(out);
            if (existing) write_file(out, marker);
            const ino_t inode = inode_of(out);
            const program_run r = run_quarlock({plain.string(), out.string(), "e", key128});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(decrypted(read_file(out)), expected);
            if (existing) {
                EXPECT_EQ(inode_of(out), inode) << "written in place";
            }
            EXPECT_EQ(names_in(modeless.at), std::set<std::string>{"out"});
        }
    } else {
        std::cout << "a file system without modes not tested: " << modeless.skip << "\n";
    }
    for (const mode_t mode : {mode_t{0733}, mode_t{01733}}) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
        SCOPED_TRACE(std::string("a directory of mode ") + octal);
        const fs::path drop = dir / ("drop" + std::to_string(mode));
        fs::create_directory(drop);
        ASSERT_EQ(chmod(drop.c_str(), mode), 0);
        const program_run r =
            run_with({.as_nobody = true}, {plain.string(), (drop / "new").string(), "e", key128});
#if QUARLOCK_HAVE_O_PATH
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(decrypted(read_file(drop / "new")), expected);
        EXPECT_EQ(names_in(drop), std::set<std::string>{"new"});
#else
        // Without O_PATH a directory that cannot be read cannot be opened: refused, untouched.
        EXPECT_EQ(r.status, 250);
        EXPECT_TRUE(names_in(drop).empty());
#endif
    }
}

// What fails once the output is written: before the rename it is a write failure with the path
// as it was; after it (the directory's fsync) the output stands and the run succeeds with a
// warning. Also: temporaries keep unique names when getrandom fails.
TEST_F(file_safety_test, failures_around_the_rename_and_names_without_randomness) {
    if (!shim_usable()) GTEST_SKIP() << "needs the fault shim, which a cross build cannot preload";
    const std::string expected = read_file(plain);
    struct fault {
        const char* label;
        std::vector<std::string> env;
        int status;
        std::string err;  // for an existing output named OUT
    };
    const std::string warning =
        "Warning: the output file: OUT was written, but its directory could not be synced\n";
    const fault faults[] = {
        {"fsync of the file fails (EIO)", {"QUARLOCK_FAULT_FSYNC=5"}, 248, ""},
        {"close of the file fails (EIO)", {"QUARLOCK_FAULT_CLOSE=5"}, 248, ""},
        {"close fails on a named temporary",
         {"QUARLOCK_FAULT_CLOSE=5", "QUARLOCK_FAULT_TMPFILE=95"},
         248,
         ""},
        {"fsync of the directory fails (EIO)", {"QUARLOCK_FAULT_DIR_FSYNC=5"}, 0, warning},
        {"fsync of the directory fails, named temporary",
         {"QUARLOCK_FAULT_DIR_FSYNC=5", "QUARLOCK_FAULT_TMPFILE=95"},
         0,
         warning},
    };
    for (const fault& f : faults) {
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(std::string(f.label) + (existing ? ", existing output" : ", new output"));
            fs::remove(path("out"));
            if (existing) write_file(path("out"), marker);
            const std::set<std::string> before = names();
            const program_run r =
                run_with({.env = f.env}, {plain.string(), path("out"), "e", key128});
            EXPECT_EQ(r.status, f.status) << r.out << r.err;
            std::string err = f.err;
            if (const auto at = err.find("OUT"); at != std::string::npos)
                err.replace(at, 3, path("out"));
            EXPECT_EQ(r.err, err);
            if (f.status == 0) {
                EXPECT_EQ(decrypted(read_file(path("out"))), expected);
                std::set<std::string> after = before;
                after.insert("out");
                EXPECT_EQ(names(), after);
            } else {
                EXPECT_EQ(r.out, "Error writing to output file: " + path("out") + "\n");
                if (existing) {
                    EXPECT_EQ(read_file(path("out")), marker);
                } else {
                    EXPECT_FALSE(fs::exists(path("out")));
                }
                EXPECT_EQ(names(), before);
            }
        }
    }
    // getrandom failing, named temporaries, and a stale file under the name the process id alone
    // would give: the run steps over it and replaces the output.
    write_file(path("out"), marker);
    const ino_t inode = inode_of(path("out"));
    const std::string stale_by_pid =
        "s=; for i in 0 1 2 3 4 5; do s=$s$(printf %02x $(( ($$ >> (8*i)) & 255 ))); done; : > " +
        sh_quote(path("")) + "/.out.$s.tmp";
    const program_run r =
        run_with({.env = {"QUARLOCK_FAULT_GETRANDOM=38", "QUARLOCK_FAULT_TMPFILE=95"},
                  .shell_before = stale_by_pid},
                 {plain.string(), path("out"), "e", key128});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(inode_of(path("out")), inode) << "replaced through a named temporary";
    EXPECT_EQ(decrypted(read_file(path("out"))), expected);
}

// The seed of a randomised test: QUARLOCK_TEST_SEED when set, so that a failure can be replayed.
unsigned test_seed() {
    if (const char* s = std::getenv("QUARLOCK_TEST_SEED")) return static_cast<unsigned>(std::stoul(s));
    return std::random_device{}();
}

// Starts the program with descriptor 1 on the given file, opened as the shell's > or >> would.
pid_t start_onto(const std::vector<std::string>& args, const std::string& file, bool append) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return -1;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd);
    return pid;
}

// A signal at any moment of a run into descriptor 1's file stops the writer thread before the
// file is cut back: a >> log keeps exactly its old bytes, a > file is left empty (never sparse),
// whether encrypting or decrypting. The moments are random (the seed is printed on failure): the
// signal comes once the file has grown past a random size, found by polling.
TEST_F(file_safety_test, a_signal_at_any_moment_leaves_standard_outputs_file_as_it_was) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("QUARLOCK_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::size_t size = 24u << 20;
    write_file(path("big"), random_text(size, 9));
    ASSERT_EQ(run_quarlock({path("big"), path("big.enc"), "e", key128}).status, 0);
    const std::string log_text = "an earlier log line, which must stay as it is\n";
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    const int rounds = cross_built() ? 20 : 75;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    std::map<std::string, int> broken;
    int runs = 0;
    for (const bool encrypting : {true, false}) {
        for (const bool append : {true, false}) {
            const std::string label = std::string(encrypting ? "encrypting" : "decrypting") +
                                      (append ? " into >> log" : " into > file");
            for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline;
                 ++round) {
                write_file(path("log"), log_text);
                const std::string expected = append ? log_text : "";
                std::vector<std::string> args = quarlock_command();
                for (const std::string& a :
                     {encrypting ? path("big") : path("big.enc"), std::string("/dev/stdout"),
                      std::string(encrypting ? "e" : "d"), key128})
                    args.push_back(a);
                const std::size_t grown = expected.size() + rng() % size;
                const int sig = signals[rng() % std::size(signals)];
                const pid_t pid = start_onto(args, path("log"), append);
                ASSERT_GT(pid, 0);
                int wstatus = 0;
                bool ended = false;
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!ended && std::chrono::steady_clock::now() < limit) {
                    struct stat st {};
                    if (stat(path("log").c_str(), &st) == 0 &&
                        static_cast<std::size_t>(st.st_size) >= grown)
                        break;
                    ended = waitpid(pid, &wstatus, WNOHANG) == pid;
                }
                if (!ended) {
                    kill(pid, sig);
                    waitpid(pid, &wstatus, 0);
                }
                ++runs;
                // A run that finished before the signal came leaves the whole output.
                if (WIFEXITED(wstatus)) continue;
                const std::string now = read_file(path("log"));
                if (now != expected)
                    ++broken[label + ", " + strsignal(sig) + ": " +
                             (now.size() > expected.size() ? "bytes added" : "bytes lost")];
            }
        }
    }
    std::string report;
    for (const auto& [what, n] : broken) report += "  " + what + " x" + std::to_string(n) + "\n";
    EXPECT_TRUE(broken.empty()) << "in " << runs << " runs:\n" << report;
}

// Every message of a run that fails before the output is looked at goes to standard error when
// standard output is, or may be, a file of the run: the data, a >> log, the input itself are
// left as they were, whichever early check fails.
TEST_F(file_safety_test, early_failures_never_write_their_message_into_the_data) {
    const std::string log_text = "an earlier log line\n";
    write_file(path("key"), "zz\n");
    struct early {
        std::vector<std::string> operands;  // after the file names
        std::string message;
    };
    const std::vector<early> failures = {
        {{"x", key128}, usage},
        {{"e"}, usage},
        {{"e", "zz"}, not_hex},
        {{"e", key256 + "0"}, too_long},
        {{"e", "00"}, bad_length},
        {{"e", "@" + path("missing.key")},
         "The key file: " + path("missing.key") + " could not be opened\n"},
        {{"e", "@" + path("key")}, not_hex},
    };
    struct place {
        std::string label;
        std::string input, output;  // the operands; MISSING stands for a file that is not there
        std::string redirection;    // of descriptor 1, onto the file that must stay as it was
        std::string file;
        std::string before;
    };
    const std::vector<place> places = {
        {"/dev/stdout > data.out", plain.string(), "/dev/stdout", "> ", path("data.out"), ""},
        {"/proc/self/fd/1 >> log", plain.string(), "/proc/self/fd/1", ">> ", path("log"),
         log_text},
        {"/dev/fd/1 >> log", plain.string(), "/dev/fd/1", ">> ", path("log"), log_text},
        {"the output's name >> it", plain.string(), path("log"), ">> ", path("log"), log_text},
        {"1<> the input", path("victim"), path("out"), "1<> ", path("victim"), "the input\n"},
    };
    for (const place& p : places) {
        for (const early& f : failures) {
            std::string joined;
            for (const std::string& o : f.operands) joined += " " + o;
            SCOPED_TRACE(p.label + ":" + joined);
            write_file(p.file, p.before);
            std::vector<std::string> args = {p.input, p.output};
            args.insert(args.end(), f.operands.begin(), f.operands.end());
            const program_run r = run_in_shell(":", args, p.redirection + sh_quote(p.file));
            EXPECT_NE(r.status, 0);
            EXPECT_EQ(r.err, f.message);
            EXPECT_EQ(read_file(p.file), p.before);
        }
    }
    // A missing input, with standard output on the output's name.
    write_file(path("log"), log_text);
    const program_run missing = run_in_shell(":", {path("missing"), path("log"), "e", key128},
                                             ">> " + sh_quote(path("log")));
    EXPECT_EQ(missing.status, 251);
    EXPECT_EQ(missing.err, "The input file: " + path("missing") + " could not be opened\n");
    EXPECT_EQ(read_file(path("log")), log_text);
}

// The rows the output table names for directories and mounts where a temporary cannot serve, on
// real file systems: an append-only directory (chattr +a) and a FUSE mount that denies renames
// get the output as cp writes it (an existing file in place, a new one under its name) and keep
// no temporary; a writable file bind-mounted into a read-only directory (a container's
// /etc/hosts) is written in place.
TEST_F(file_safety_test, directories_that_refuse_renames_get_the_output_as_cp_writes_it) {
    if (!is_root()) GTEST_SKIP() << "chattr, bind mounts and FUSE need root";
    const std::string expected = read_file(plain);
    struct place {
        std::string label;
        fs::path directory;
        std::string skip;
    };
    std::vector<place> places;
    scratch_mount ext4(dir / "ext4", "ext4", dir / "ext4.img");
    const fs::path append_only = ext4.at / "append_only";
    if (ext4.skip.empty()) {
        fs::create_directory(append_only);
        if (!shell("chattr +a " + sh_quote(append_only.string()) + " 2>/dev/null"))
            ext4.skip = "chattr +a refused";
    }
    places.push_back({"append-only directory (chattr +a)", append_only, ext4.skip});
    fs::create_directory(dir / "deny_source");
    scratch_mount deny(dir / "deny", "bindfs", dir / "deny_source", "--rename-deny ");
    places.push_back({"FUSE mount denying renames (bindfs --rename-deny)", deny.at, deny.skip});
    for (const place& p : places) {
        if (!p.skip.empty()) {
            std::cout << "not tested: " << p.label << ": " << p.skip << "\n";
            continue;
        }
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(p.label + (existing ? ", existing output" : ", new output"));
            const fs::path out = p.directory / (existing ? "old" : "new");
            if (existing) write_file(out, marker);
            const ino_t inode = inode_of(out);
            const std::set<std::string> before = names_in(p.directory);
            const program_run r = run_quarlock({plain.string(), out.string(), "e", key128});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(decrypted(read_file(out)), expected);
            if (existing) {
                EXPECT_EQ(inode_of(out), inode) << "written in place";
            }
            std::set<std::string> now = names_in(p.directory);
            now.erase(out.filename().string());
            std::set<std::string> was = before;
            was.erase(out.filename().string());
            EXPECT_EQ(now, was) << "a temporary was left behind";
        }
    }
    if (ext4.skip.empty()) shell("chattr -a " + sh_quote(append_only.string()));

    // /etc/hosts in a container: the file is writable, its directory a read-only mount.
    const fs::path ro = dir / "ro", hosts = ro / "hosts", source = dir / "hosts.source";
    fs::create_directory(ro);
    write_file(hosts, "");
    write_file(source, marker);
    if (!shell("mount --bind " + sh_quote(ro.string()) + " " + sh_quote(ro.string()) +
               " && mount -o remount,bind,ro " + sh_quote(ro.string()) + " && mount --bind " +
               sh_quote(source.string()) + " " + sh_quote(hosts.string()))) {
        std::cout << "not tested: a writable file in a read-only directory (bind mounts)\n";
    } else {
        SCOPED_TRACE("a writable file bind-mounted into a read-only directory");
        const program_run r = run_quarlock({plain.string(), hosts.string(), "e", key128});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(decrypted(read_file(source)), expected);
        umount2(hosts.c_str(), MNT_DETACH);
        umount2(ro.c_str(), MNT_DETACH);
    }
}

// An empty output name is refused before anything is read; an output another process removes
// during the run is created under its name, as the last writer wins; an XFS project id stays
// with the replaced file.
TEST_F(file_safety_test, empty_names_removed_outputs_and_project_ids) {
    const program_run empty = run_quarlock({plain.string(), "", "e", key128});
    expect_outcome(empty, 250, "The output file:  could not be opened\n");

    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = random_text(300 * 1024, 11);
    write_file(path("out"), marker);
    std::vector<std::string> args = quarlock_command();
    for (const std::string& a : {fifo, path("out"), std::string("e"), key128}) args.push_back(a);
    spawned sp = spawn_program(args, false);
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, data.data(), 1000), 1000);
    // The run has its temporary once it reads; the output goes away meanwhile.
    for (int waited = 0; names_in(dir).size() < 4 && waited < 200 && QUARLOCK_HAVE_O_TMPFILE == 0;
         ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fs::remove(path("out"));
    ASSERT_EQ(write(writer, data.data() + 1000, data.size() - 1000),
              static_cast<ssize_t>(data.size() - 1000));
    close(writer);
    const program_run removed = finish_program(sp);
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(decrypted(read_file(path("out"))), data);

    if (!is_root()) GTEST_SKIP() << "mounting an XFS image needs root";
    scratch_mount xfs(dir / "xfs", "xfs", dir / "xfs.img");
    if (!xfs.skip.empty()) GTEST_SKIP() << xfs.skip;
    const fs::path out = xfs.at / "out";
    write_file(out, marker);
    if (!project_ids_reach_programs())
        GTEST_SKIP() << "this system-call layer has no FS_IOC_FSGETXATTR (qemu-user): no project id "
                        "can reach the program";
    ASSERT_TRUE(shell("xfs_io -c 'chproj 42' " + sh_quote(out.string())));
    const program_run r = run_quarlock({plain.string(), out.string(), "e", key128});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(command_output("xfs_io -c lsproj " + sh_quote(out.string())),
              "projid = 42\n");
    EXPECT_EQ(decrypted(read_file(out)), read_file(plain));
}

// SIGKILL cannot be caught: what it leaves is what the order of the steps leaves. A new output
// never has a name before it is whole (a nameless temporary is linked to the name itself), so a
// kill at any moment, the rename or the link included, leaves the name absent or the whole
// output; a replaced output has a temporary name only between its link and its rename, the one
// window left. Kills at random moments (the seed is printed on failure) and at those two calls.
TEST_F(file_safety_test, a_sigkill_at_any_moment_leaves_no_named_temporary_of_a_new_output) {
    if (!QUARLOCK_HAVE_O_TMPFILE) GTEST_SKIP() << "without O_TMPFILE every temporary has a name";
    if (!shim_usable()) GTEST_SKIP() << "needs the fault shim, which a cross build cannot preload";
    if (!copies) copies = std::make_unique<reachable_copies>();
    const std::string data = random_text(4u << 20, 12);
    write_file(path("big"), data);
    const fs::path where = dir / "kills";
    fs::create_directory(where);
    const std::string out = (where / "out").string();
    auto command = [&](const std::string& stop_at) {
        std::vector<std::string> args = {"/usr/bin/env", "LD_PRELOAD=" + copies->shim,
                                          "ASAN_OPTIONS=verify_asan_link_order=0",
                                          "QUARLOCK_STOP_AT=" + stop_at};
        for (const auto& w : quarlock_command()) args.push_back(w);
        for (const std::string& a : {path("big"), out, std::string("e"), key128})
            args.push_back(a);
        return args;
    };
    auto leftovers = [&]() {
        std::size_t n = 0;
        for (const auto& name : names_in(where))
            if (name != "out") {
                ++n;
                fs::remove(where / name);
            }
        return n;
    };
    // Killed exactly at the rename and at the link, stopped there by the shim.
    for (const char* at : {"renameat", "linkat"}) {
        SCOPED_TRACE(std::string("killed at ") + at);
        fs::remove(out);
        spawned sp = spawn_program(command(at), false);
        int wstatus = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit &&
               waitpid(sp.pid, &wstatus, WNOHANG | WUNTRACED) == 0) {
        }
        if (WIFSTOPPED(wstatus)) kill(sp.pid, SIGKILL);
        const program_run r = finish_program(sp);
        static_cast<void>(r);
        EXPECT_EQ(leftovers(), 0u);
        if (fs::exists(out)) {
            EXPECT_EQ(decrypted(read_file(out)), data);
        }
    }
    // At random moments, found by polling what the run has written.
    const unsigned seed = test_seed();
    SCOPED_TRACE("QUARLOCK_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    std::size_t left = 0, partial = 0;
    const int rounds = 150;
    for (int round = 0; round < rounds; ++round) {
        fs::remove(out);
        std::vector<std::string> args = quarlock_command();
        for (const std::string& a : {path("big"), out, std::string("e"), key128}) args.push_back(a);
        spawned sp = spawn_program(args, false);
        const std::size_t target = rng() % (data.size() + data.size() / 8);
        const std::string io = "/proc/" + std::to_string(sp.pid) + "/io";
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int wstatus = 0;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < limit) {
            const std::string text = read_file(io);
            const std::size_t at = text.find("wchar: ");
            if (at != std::string::npos && std::stoull(text.substr(at + 7)) >= target) break;
            ended = waitpid(sp.pid, &wstatus, WNOHANG) == sp.pid;
        }
        if (!ended) kill(sp.pid, SIGKILL);
        if (!ended) waitpid(sp.pid, &wstatus, 0);
        close(sp.out_fd);
        close(sp.err_fd);
        left += leftovers();
        if (fs::exists(out) && fs::file_size(out) != data.size() + 16) ++partial;
    }
    EXPECT_EQ(left, 0u) << "named temporaries left in " << rounds << " kills";
    EXPECT_EQ(partial, 0u) << "partial outputs under the name in " << rounds << " kills";
}

// A symbolic link is followed from its own directory, so that a target whose whole path is longer
// than PATH_MAX (two links, each into a deep tree) is replaced as a short one is, never taken for
// a descriptor's nameless file and written in place.
TEST_F(file_safety_test, a_link_to_a_path_longer_than_path_max_is_replaced_as_a_short_one) {
    std::string a, b;
    for (int i = 0; i < 12; ++i) a += std::string(240, 'a') + "/";
    for (int i = 0; i < 12; ++i) b += std::string(240, 'b') + "/";
    ASSERT_GT(dir.string().size() + a.size() + b.size(), static_cast<std::size_t>(PATH_MAX));
    // bash, whose cd goes where dash's gives up on the length; the names need no quoting.
    const auto in_bash = [](const std::string& command) { return "bash -c " + sh_quote(command); };
    const std::string in_b = "cd " + dir.string() + " && cd " + a + " && cd " + b;
    ASSERT_TRUE(shell(in_bash("cd " + dir.string() + " && mkdir -p " + a + " && cd " + a +
                              " && mkdir -p " + b + " && ln -s " + b + "target link2")));
    ASSERT_TRUE(shell(in_bash(in_b + " && printf %s \"" + marker + "\" > target")));
    fs::create_symlink(a + "link2", dir / "link");
    const std::string inode_before = command_output(in_bash(in_b + " && stat -c %i target"));
    const program_run r = run_quarlock({plain.string(), path("link"), "e", key128});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_NE(command_output(in_bash(in_b + " && stat -c %i target")), inode_before)
        << "written in place, not replaced";
    EXPECT_EQ(decrypted(command_output(in_bash(in_b + " && cat target"))), read_file(plain));
    EXPECT_EQ(command_output(in_bash(in_b + " && ls -A")), "target\n")
        << "a temporary was left behind";
    shell("rm -rf " + sh_quote((dir / std::string(240, 'a')).string()));
}

// Attributes a replacement inherits from its directory (a default ACL) are dropped before the old
// file's are copied: where the file's attribute space is full (ext4 with 1 KiB blocks and small
// inodes, one attribute block a file), the copy then fits, and the file is replaced rather than
// written in place.
TEST_F(file_safety_test, an_inherited_acl_takes_no_room_from_the_attributes_copied) {
    if (!is_root()) GTEST_SKIP() << "mounting an ext4 image needs root";
    if (access("/usr/bin/setfacl", X_OK) != 0 || access("/usr/bin/setfattr", X_OK) != 0)
        GTEST_SKIP() << "setfacl or setfattr missing";
    scratch_mount ext4(dir / "small", "ext4", dir / "small.img", "-b 1024 -I 128");
    if (!ext4.skip.empty()) GTEST_SKIP() << ext4.skip;
    const fs::path out = ext4.at / "out";
    write_file(out, marker);
    // Fills the file's attribute block as far as it goes, in ever smaller attributes.
    int count = 0;
    for (const int size : {100, 50, 25, 12, 6, 3, 1})
        while (count < 200 && shell("setfattr -n user.a" + std::to_string(count) + " -v 0x" +
                                    std::string(2 * static_cast<std::size_t>(size), 'a') + " " +
                                    sh_quote(out.string()) + " 2>/dev/null"))
            ++count;
    ASSERT_GT(count, 3);
    ASSERT_TRUE(shell("setfacl -d -m u:nobody:r " + sh_quote(ext4.at.string())));
    const std::string attributes = command_output("getfattr -d " + sh_quote(out.string()));
    const ino_t inode = inode_of(out);
    const program_run r = run_quarlock({plain.string(), out.string(), "e", key128});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(inode_of(out), inode) << "written in place, not replaced";
    EXPECT_EQ(command_output("getfattr -d " + sh_quote(out.string())), attributes);
    EXPECT_EQ(command_output("getfacl -c " + sh_quote(out.string()) + " | grep -c nobody"),
              "0\n") << "the inherited ACL stayed";
    EXPECT_EQ(decrypted(read_file(out)), read_file(plain));
}

}  // namespace
// What depends on the file system, on ext4, XFS and btrfs images: a new output is a nameless file
// that has no name until it is linked whole; a replaced one keeps its ACL, attributes, file flags
// (btrfs' compression and no-copy-on-write among them), owner, group and mode, and on XFS its
// project id; a signal mid-run leaves the old content or no file, and no temporary.
TEST_F(file_safety_test, on_ext4_xfs_and_btrfs_images_the_output_rules_hold) {
    if (!is_root()) GTEST_SKIP() << "mounting images needs root";
    struct kind {
        std::string name;
        std::string flags;  // chattr flags the replaced file keeps
        bool project;       // project ids (XFS)
    };
    const kind kinds[] = {{"ext4", "+dA", false}, {"xfs", "+dA", true}, {"btrfs", "+dAc", false}};
    const auto guards_of = [](const fs::path& p) {
        const std::string q = sh_quote(p.string());
        struct stat st {};
        stat(p.c_str(), &st);
        return command_output("getfacl -cp " + q + " 2>&1; getfattr -d -m '^user\\.' " +
                              "--absolute-names " + q + " 2>&1 | tail -n +2; lsattr -d " + q +
                              " 2>&1 | cut -d' ' -f1; xfs_io -c lsproj " + q + " 2>/dev/null") +
               std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
               std::to_string(st.st_mode & 07777);
    };
    const std::string expected = read_file(plain);
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = random_text(600 * 1024, 13);
    int mounted = 0;
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        scratch_mount fs_image(dir / k.name, k.name, dir / (k.name + ".img"));
        if (!fs_image.skip.empty()) {
            std::cout << k.name << " not tested: " << fs_image.skip << "\n";
            continue;
        }
        ++mounted;
        const fs::path at = fs_image.at;
        const fs::path out = at / "out";
        const std::set<std::string> empty = names_in(at);

        // A new output: stopped just before its link, the directory holds no name for it.
        if (QUARLOCK_HAVE_O_TMPFILE && shim_usable()) {
            if (!copies) copies = std::make_unique<reachable_copies>();
            std::vector<std::string> args = {"/usr/bin/env", "LD_PRELOAD=" + copies->shim,
                                              "ASAN_OPTIONS=verify_asan_link_order=0",
                                              "QUARLOCK_STOP_AT=linkat"};
            for (const auto& w : quarlock_command()) args.push_back(w);
            for (const std::string& a : {plain.string(), out.string(), std::string("e"), key128})
                args.push_back(a);
            spawned sp = spawn_program(args, false);
            int wstatus = 0;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < limit &&
                   waitpid(sp.pid, &wstatus, WNOHANG | WUNTRACED) == 0) {
            }
            EXPECT_TRUE(WIFSTOPPED(wstatus)) << "the new output was not linked to its name";
            EXPECT_EQ(names_in(at), empty) << "a name before the link";
            if (WIFSTOPPED(wstatus)) kill(sp.pid, SIGCONT);
            const program_run r = finish_program(sp);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        } else {
            const program_run r = run_quarlock({plain.string(), out.string(), "e", key128});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        }
        EXPECT_EQ(decrypted(read_file(out)), expected);
        std::set<std::string> with_out = empty;
        with_out.insert("out");
        EXPECT_EQ(names_in(at), with_out);

        // A replaced output keeps what guards it.
        write_file(out, marker);
        ASSERT_TRUE(shell("chown 65534:4 " + sh_quote(out.string()) + " && chmod 0640 " +
                          sh_quote(out.string()) + " && setfacl -m u:daemon:r " +
                          sh_quote(out.string()) + " && setfattr -n user.note -v 'keep me' " +
                          sh_quote(out.string()) + " && chattr " + k.flags + " " +
                          sh_quote(out.string())));
        if (k.project && project_ids_reach_programs()) {
            ASSERT_TRUE(shell("xfs_io -c 'chproj 42' " + sh_quote(out.string())));
        }
        const std::string guards = guards_of(out);
        const program_run replaced = run_quarlock({plain.string(), out.string(), "e", key128});
        EXPECT_EQ(replaced.status, 0) << replaced.out << replaced.err;
        EXPECT_EQ(decrypted(read_file(out)), expected);
        EXPECT_EQ(guards_of(out), guards);
        EXPECT_EQ(names_in(at), with_out);
        if (k.name == "btrfs") {
            // No copy-on-write can be given only to an empty file, so the temporary gets it first.
            fs::remove(out);
            write_file(out, "");
            ASSERT_TRUE(shell("chattr +C " + sh_quote(out.string())));
            write_file(out, marker);
            const std::string nocow = guards_of(out);
            EXPECT_NE(nocow.find('C'), std::string::npos) << nocow;
            const program_run r = run_quarlock({plain.string(), out.string(), "e", key128});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(decrypted(read_file(out)), expected);
            EXPECT_EQ(guards_of(out), nocow);
        }
        fs::remove(out);

        // A signal mid-run, over an existing output and a new one.
        for (const bool existing : {true, false}) {
            SCOPED_TRACE(existing ? "signal, existing output" : "signal, new output");
            fs::remove(out);
            if (existing) write_file(out, marker);
            const std::set<std::string> before = names_in(at);
            std::vector<std::string> args = quarlock_command();
            for (const std::string& a : {fifo, out.string(), std::string("e"), key128})
                args.push_back(a);
            spawned sp = spawn_program(args, false);
            const int writer = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            EXPECT_TRUE(wait_until(
                [&] { return has_a_temporary_in(sp.pid, at, fs::weakly_canonical(out), 1); },
                std::chrono::seconds(20)))
                << "no output in a temporary";
            kill(sp.pid, SIGTERM);
            const program_run r = finish_program(sp);
            close(writer);
            EXPECT_EQ(r.signal, SIGTERM);
            if (existing) {
                EXPECT_EQ(read_file(out), marker);
            } else {
                EXPECT_FALSE(fs::exists(out));
            }
            EXPECT_EQ(names_in(at), before);
        }
        fs::remove(out);
    }
    if (mounted == 0) GTEST_SKIP() << "no file system image could be mounted";
}

}  // namespace quarlock::test
