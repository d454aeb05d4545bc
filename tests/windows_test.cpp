// What only Windows shows of the program: the exit code as 32 bits, other spellings of one
// file, outputs that Windows cannot replace, a failing run's leftovers, and the command line
// that other processes read.
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli_fixture.hpp"

namespace quarlock::test {
namespace {

struct exit_case {
    std::vector<std::string> args;  // "IN" an existing input, "OUT" a new output, "SHORT" 5 bytes
    std::uint32_t code;
};

TEST_F(cli_test, the_exit_code_is_the_result_as_32_bits) {
    write_file(path("short"), "hello");
    const exit_case cases[] = {
        {{}, 0xFFFFFFFFu},
        {{"IN", "OUT", "e", "0g"}, 0xFFFFFFFEu},
        {{"IN", "OUT", "e", key256 + "0"}, 0xFFFFFFFDu},
        {{"IN", "OUT", "e", ""}, 0xFFFFFFFCu},
        {{"missing", "OUT", "e", key128}, 0xFFFFFFFBu},
        {{"IN", "IN", "e", key128}, 0xFFFFFFFAu},
        {{"SHORT", "OUT", "d", key128}, 0xFFFFFFF7u},
        {{"IN", "OUT", "e", "@missing"}, 0xFFFFFFF6u},
        {{"IN", "OUT", "e", key128}, 0u},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(a == "IN"      ? plain.string()
                           : a == "OUT"   ? path("out")
                           : a == "SHORT" ? path("short")
                                          : a);
        SCOPED_TRACE(std::to_string(c.code));
        EXPECT_EQ(run_quarlock(args).exit_code, c.code);
    }
}

// Names are compared by volume serial number and file index, so every spelling of the input or
// the key file is refused as the output, and the file is left alone.
TEST_F(cli_test, every_spelling_of_the_input_or_key_file_is_refused_as_the_output) {
    const std::string original = read_file(plain);
    write_file(path("key"), key128 + "\r\n");
    fs::create_hard_link(plain, path("hard"));
    fs::create_hard_link(path("key"), path("hard.key"));
    const std::string d = dir.string();
    const std::string same_input = " is the same as the input file\n",
                      same_key = " is the same as the key file\n";
    const struct {
        std::string out, key, tail;
    } cases[] = {
        {path("hard"), key128, same_input},
        {path("PLAIN"), key128, same_input},
        {d + "/plain", key128, same_input},
        {d + R"(\.\sub\..\plain)", key128, same_input},
        {R"(\\?\)" + d + R"(\plain)", key128, same_input},
        {path("hard.key"), "@" + path("key"), same_key},
        {path("KEY"), "@" + path("hard.key"), same_key},
    };
    fs::create_directory(path("sub"));
    for (const auto& c : cases) {
        for (const char* mode : {"e", "d"}) {
            SCOPED_TRACE(c.out + " " + mode);
            expect_outcome(run_quarlock({plain.string(), c.out, mode, c.key}), 250,
                           "The output file: " + c.out + c.tail);
        }
    }
    EXPECT_EQ(read_file(plain), original);
    EXPECT_EQ(read_file(path("key")), key128 + "\r\n");
}

// Another process's handle: opened without FILE_SHARE_DELETE, so the file cannot be replaced.
struct held_file {
    explicit held_file(const fs::path& p)
        : h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr)) {}
    ~held_file() { CloseHandle(h); }
    HANDLE h;
};

// A run that fails after the output was opened (an encrypted input too short) leaves an
// existing output as it was and no new name behind, whichever way the output was opened.
TEST_F(cli_test, a_failing_run_keeps_the_output_and_leaves_no_temporary) {
    write_file(path("short"), "hello");
    const std::string old = random_text(5000, 7);
    for (const char* how : {"new", "replaced", "hard link", "held open"}) {
        SCOPED_TRACE(how);
        fs::remove(path("out"));
        fs::remove(path("other name"));
        const std::string w = how;
        if (w != "new") write_file(path("out"), old);
        if (w == "hard link") fs::create_hard_link(path("out"), path("other name"));
        const auto before = names();
        {
            held_file holder(path("out"));
            if (w == "held open") {
                ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
            } else {
                CloseHandle(std::exchange(holder.h, INVALID_HANDLE_VALUE));
            }
            expect_outcome(
                run_quarlock({path("short"), path("out"), "d", key128}), 247,
                "The input file: " + path("short") + " is too short to be an encrypted file\n");
        }
        EXPECT_EQ(names(), before);
        if (w == "new") {
            EXPECT_FALSE(fs::exists(path("out")));
        } else {
            EXPECT_EQ(read_file(path("out")), old);
        }
    }
}

// Where Windows cannot put a new file in the old one's place the output is written in place:
// every name of a hard-linked file, a file held open without sharing deletion, the NUL device.
// A read-only file is refused, as copy refuses it.
TEST_F(cli_test, outputs_that_cannot_be_replaced_are_written_in_place) {
    const std::string text = read_file(plain);
    for (const char* how : {"replaced", "hard link", "held open"}) {
        SCOPED_TRACE(how);
        const std::string w = how;
        fs::remove(path("out"));
        fs::remove(path("other name"));
        write_file(path("out"), random_text(5000, 8));
        if (w == "hard link") fs::create_hard_link(path("out"), path("other name"));
        {
            held_file holder(path("out"));
            if (w != "held open") CloseHandle(std::exchange(holder.h, INVALID_HANDLE_VALUE));
            expect_outcome(run_quarlock({plain.string(), path("out"), "e", key128}), 0, "");
        }
        EXPECT_EQ(fs::file_size(path("out")), text.size() + 16);
        if (w == "hard link") {
            EXPECT_EQ(read_file(path("other name")), read_file(path("out")));
        }
        ASSERT_EQ(run_quarlock({path("out"), path("back"), "d", key128}).status, 0);
        EXPECT_EQ(read_file(path("back")), text);
    }
    expect_outcome(run_quarlock({plain.string(), "NUL", "e", key128}), 0, "");
    expect_outcome(run_quarlock({plain.string(), "nul", "d", key128}), 0, "");

    write_file(path("read-only"), "keep");
    ASSERT_TRUE(SetFileAttributesW(fs::path(path("read-only")).c_str(), FILE_ATTRIBUTE_READONLY));
    expect_outcome(run_quarlock({plain.string(), path("read-only"), "e", key128}), 250,
                   "The output file: " + path("read-only") + " could not be opened\n");
    SetFileAttributesW(fs::path(path("read-only")).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(read_file(path("read-only")), "keep");
}

// Runs the program with standard output on a file opened as a shell's ">" or ">>" would open it.
program_run run_with_output_on(const std::vector<std::string>& args, const fs::path& file,
                               bool append) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE h =
        CreateFileW(file.c_str(),
                    append ? FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE : GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                    append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err_read, err_write;
    CreatePipe(&err_read, &err_write, &inherit, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = quoted_argument(wide_of(QUARLOCK_BINARY));
    for (const auto& a : args) line += L" " + quoted_argument(wide_of(a));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = h;
    startup.hStdError = err_write;
    PROCESS_INFORMATION info{};
    program_run r;
    const std::wstring application = wide_of(QUARLOCK_BINARY);
    const bool started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &info);
    CloseHandle(err_write);
    CloseHandle(h);
    r.err = read_all(err_read);
    if (!started) {
        ADD_FAILURE() << "the program did not start";
        return r;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    r.exit_code = code;
    r.status = static_cast<int>(code & 0xff);
    return r;
}

// The output is the file standard output has open: written through it as the shell opened it,
// the message then on standard error, and a failed run puts the file back to its size.
TEST_F(cli_test, an_output_that_is_standard_output_is_written_through_it) {
    const fs::path out = path("out");
    const program_run made =
        run_with_output_on({plain.string(), out.string(), "e", key128}, out, false);
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(fs::file_size(out), 1016u);
    ASSERT_EQ(run_quarlock({out.string(), path("back"), "d", key128}).status, 0);
    EXPECT_EQ(read_file(path("back")), read_file(plain));

    write_file(path("log"), "a line of the log\n");
    write_file(path("short"), "hello");
    const program_run failed =
        run_with_output_on({path("short"), path("log"), "d", key128}, path("log"), true);
    EXPECT_EQ(failed.status, 247);
    EXPECT_EQ(failed.err,
              "The input file: " + path("short") + " is too short to be an encrypted file\n");
    EXPECT_EQ(read_file(path("log")), "a line of the log\n");
    const auto before = names();
    const program_run appended =
        run_with_output_on({plain.string(), path("log"), "e", key128}, path("log"), true);
    EXPECT_EQ(appended.status, 0);
    EXPECT_EQ(fs::file_size(path("log")), 18u + 1016u);
    EXPECT_EQ(names(), before);
}

// A run that fails before the output is looked at writes its message to standard error when
// standard output is a file of the run (cmd's ">> in.txt"): the input and the output keep their
// bytes, whichever early check fails.
TEST_F(cli_test, early_failures_never_write_their_message_into_the_input_or_the_output) {
    write_file(path("bad.key"), "zz\r\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> failures = {
        {{"x", key128}, usage},
        {{"e", "00"}, bad_length},
        {{"e", "zz"}, not_hex},
        {{"e", key256 + "0"}, too_long},
        {{"e", "@" + path("bad.key")}, not_hex},
    };
    write_file(path("out"), "the old output\n");
    for (const bool onto_input : {true, false}) {
        const fs::path file = onto_input ? plain : fs::path(path("out"));
        const std::string before = read_file(file);
        for (const auto& [operands, message] : failures) {
            SCOPED_TRACE((onto_input ? "onto the input: " : "onto the output: ") + operands[1]);
            std::vector<std::string> args = {plain.string(), path("out")};
            args.insert(args.end(), operands.begin(), operands.end());
            const program_run r = run_with_output_on(args, file, true);
            EXPECT_NE(r.status, 0);
            EXPECT_EQ(r.err, message);
            EXPECT_EQ(read_file(file), before);
        }
    }
}

// A replaced file keeps the attributes that describe it, and its new content is whole.
TEST_F(cli_test, a_replaced_output_keeps_its_attributes) {
    const std::wstring out = fs::path(path("out")).wstring();
    for (const DWORD attributes :
         {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
          DWORD{FILE_ATTRIBUTE_ARCHIVE}}) {
        SCOPED_TRACE(attributes);
        SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
        write_file(path("out"), "old");
        ASSERT_TRUE(SetFileAttributesW(out.c_str(), attributes));
        const auto before = names();
        expect_outcome(run_quarlock({plain.string(), path("out"), "e", key128}), 0, "");
        // Archive comes with any write; the others only from the file replaced.
        EXPECT_EQ(GetFileAttributesW(out.c_str()) & ~DWORD{FILE_ATTRIBUTE_ARCHIVE},
                  attributes & ~DWORD{FILE_ATTRIBUTE_ARCHIVE});
        EXPECT_EQ(fs::file_size(path("out")), 1016u);
        EXPECT_EQ(names(), before);
    }
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The process environment block's command line, as another process of the user reads it.
std::wstring command_line_of(HANDLE process) {
    using query_fn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<query_fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (!query || query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0)
        return L"?";
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
        !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr))
        return L"?";
    std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(),
                           parameters.CommandLine.Length, nullptr))
        return L"?";
    return line;
}

// A named pipe the program opens and then waits on (as its input or its key file), so that its
// command line can be read while it runs.
struct waiting_pipe {
    explicit waiting_pipe(const std::wstring& prefix_)
        : prefix(prefix_),
          name(L"\\\\.\\pipe\\" + prefix_ + std::to_wstring(GetCurrentProcessId())),
          server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                  4096, 4096, 0, nullptr)) {}
    std::string utf8() const { return std::string(name.begin(), name.end()); }
    // Once the program has opened the pipe: its command line holds not the key's first 16
    // characters, and is the real one (it names the pipe).
    void expect_command_line_without(const spawned& s, const std::string& key) const {
        ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
        const std::wstring line = command_line_of(s.process);
        const std::wstring key_part(key.begin(), key.begin() + 16);
        EXPECT_EQ(line.find(key_part), std::wstring::npos) << std::string(line.begin(), line.end());
        EXPECT_NE(line.find(prefix), std::wstring::npos) << std::string(line.begin(), line.end());
    }
    // Gives the program its bytes and the pipe's end.
    void feed(const char* bytes, DWORD n) const {
        DWORD written;
        ASSERT_TRUE(WriteFile(server, bytes, n, &written, nullptr));
        CloseHandle(server);
    }
    std::wstring prefix, name;
    HANDLE server;
};

// The program waits on a named pipe as its input, which it opens only after taking the key:
// by then its command line must no longer show the key.
TEST_F(cli_test, a_key_operand_is_gone_from_the_command_line_once_taken) {
    const waiting_pipe pipe(L"quarlock-test-");
    ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
    spawned s = spawn_program({QUARLOCK_BINARY, pipe.utf8(), path("out"), "e", key256}, false);
    ASSERT_NE(s.process, nullptr) << s.failure;
    pipe.expect_command_line_without(s, key256);
    pipe.feed("secret", 6);
    const program_run r = finish_program(s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::file_size(path("out")), 22u);
}

// A key given in the mode's place passes the mode check when it starts with d or e: it is gone
// from the command line by the time the key file (a named pipe, which waits) is read.
TEST_F(cli_test, a_key_in_the_modes_place_is_gone_from_the_command_line_at_once) {
    const waiting_pipe pipe(L"quarlock-key-");
    ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
    const std::string key = "e" + key256.substr(1);
    spawned s = spawn_program(
        {QUARLOCK_BINARY, plain.string(), path("out"), key, "@" + pipe.utf8()}, false);
    ASSERT_NE(s.process, nullptr) << s.failure;
    pipe.expect_command_line_without(s, key);
    pipe.feed("zz\r\n", 4);
    const program_run r = finish_program(s);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, not_hex);
}

}  // namespace
}  // namespace quarlock::test
