// quarlock in_filename out_filename [d/e] key_in_hex, on Windows.
//
// The same operands, checks in the same order, results and messages as on POSIX. The operands
// arrive as UTF-16 and are converted once: file names go to the wide file functions unchanged,
// messages show them in UTF-8. The result is the exit status as a 32-bit value (-1 is
// 0xFFFFFFFF).
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "quarlock/cipher.hpp"
#include "quarlock/internal/wipe.hpp"
#include "tool/key_entry.hpp"
#include "tool/results.hpp"
#include "tool/stream.hpp"
#include "tool/windows/platform.hpp"

namespace quarlock::windows {
namespace {

// Everything main owns for the run, in its frame, so one exit path can close and wipe it.
struct run_state {
    key_bytes key;
    cipher_context ctx;
    int input = -1;
    file_identity input_identity;
    file_identity key_file_identity;
    bool has_key_file = false;
    output_file output;
    std::string shown[3];  // in_filename, out_filename, the key file's name, in UTF-8
};

// Kept out of crash dumps where Windows allows: WerRegisterExcludedMemoryBlock came with
// Windows 10, so it is looked up rather than linked.
void exclude_from_error_reports(void* p, std::size_t n) {
    using exclude_fn = HRESULT(WINAPI*)(const void*, DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto exclude = kernel ? reinterpret_cast<exclude_fn>(reinterpret_cast<void*>(
                                      GetProcAddress(kernel, "WerRegisterExcludedMemoryBlock")))
                                : nullptr;
    if (exclude) exclude(p, static_cast<DWORD>(n));
}

// A fault ends the process at once: no error dialog, and no report of the process's memory,
// which holds the key.
LONG WINAPI on_fault(EXCEPTION_POINTERS* /*fault*/) {
    TerminateProcess(GetCurrentProcess(), 0xC0000409u);
    return EXCEPTION_EXECUTE_HANDLER;
}

void prepare_process(run_state& s) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(on_fault);
    for (auto [p, n] :
         {std::pair<void*, std::size_t>{&s.key, sizeof s.key}, {&s.ctx, sizeof s.ctx}}) {
        exclude_from_error_reports(p, n);
        wipe_on_console_event(p, n);
    }
    install_console_handler();
    // Messages and data are bytes: no CRLF translation on the standard descriptors.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
}

// Overwrites text in a command-line buffer of the process, where other processes of the user
// read it (the process list, debuggers): the last place the key appears in it.
template <typename Char>
void blank_in_command_line(Char* line, const wchar_t* key) {
    if (!line) return;
    const std::size_t n = std::wcslen(key), length = std::char_traits<Char>::length(line);
    if (n == 0 || n > length) return;
    for (std::size_t at = length - n + 1; at-- > 0;) {
        bool match = true;
        for (std::size_t i = 0; i < n && match; ++i)
            match = static_cast<wchar_t>(static_cast<std::make_unsigned_t<Char>>(line[at + i])) ==
                    key[i];
        if (!match) continue;
        for (std::size_t i = 0; i < n; ++i) line[at + i] = static_cast<Char>(' ');
        return;
    }
}

// The key operand leaves every copy the process holds: the runtime's argument vector, and the
// wide and narrow command lines that GetCommandLineW/A return (the first of them is the one
// in the process environment block that other processes read).
void wipe_operand(wchar_t* operand) {
    blank_in_command_line(GetCommandLineW(), operand);
    blank_in_command_line(GetCommandLineA(), operand);
    secure_wipe(operand, std::wcslen(operand) * sizeof(wchar_t));
}

// The key operand's characters as the parser sees them: anything outside ASCII is no digit.
outcome take_key(wchar_t* key_operand, bool encrypting, run_state& s) {
    if (key_operand[0] == L'@') {
        s.shown[2] = utf8_of(key_operand + 1);
        const outcome o = read_key_file(key_operand + 1, encrypting, s.key, s.key_file_identity);
        s.has_key_file = o != outcome::key_file_unopened;
        return o;
    }
    char text[65];
    std::size_t n = 0;
    for (; n < sizeof text && key_operand[n] != L'\0'; ++n)
        text[n] = key_operand[n] < 0x80 ? static_cast<char>(key_operand[n]) : '\x80';
    const outcome o = parse_key_hex(text, n, s.key);
    secure_wipe(text);
    wipe_operand(key_operand);
    return o;
}

outcome open_input(const wchar_t* path, run_state& s) {
    // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS: it has no bytes to give.
    const HANDLE h =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return outcome::input_unopened;
    s.input_identity = identity_of(h);
    s.input = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (s.input < 0) {
        CloseHandle(h);
        return outcome::input_unopened;
    }
    return outcome::ok;
}

// Whatever check fails, the key may be any operand after the file names (a key in the mode's
// place passes the mode check when it starts with d or e): none of them stays in the process.
void wipe_operands_after_names(int argc, wchar_t** argv) {
    for (int i = 3; i < argc; ++i) wipe_operand(argv[i]);
}

outcome run(int argc, wchar_t** argv, run_state& s) {
    if (argc != 5) {
        wipe_operands_after_names(argc, argv);
        return outcome::usage;
    }
    s.shown[0] = utf8_of(argv[1]);
    s.shown[1] = utf8_of(argv[2]);
    const wchar_t m = argv[3][0];
    const wchar_t mode = m >= L'a' && m <= L'z' ? static_cast<wchar_t>(m - L'a' + L'A') : m;
    // Only its first character counts, and a key given in its place would pass as a mode when it
    // starts with d or e: the rest leaves the process at once (a single letter holds no key).
    if (argv[3][0] != L'\0' && argv[3][1] != L'\0') wipe_operand(argv[3]);
    if (mode != L'D' && mode != L'E') {
        wipe_operands_after_names(argc, argv);
        return outcome::usage;
    }

    cipher_init();
    if (const outcome o = take_key(argv[4], mode == L'E', s); o != outcome::ok) return o;
    if (const outcome o = open_input(argv[1], s); o != outcome::ok) return o;
    if (const outcome o = open_output(argv[2], s.input_identity,
                                      s.has_key_file ? &s.key_file_identity : nullptr, s.output);
        o != outcome::ok)
        return o;

    // The key length is 16, 24 or 32 here, so the schedules cannot fail.
    if (mode == L'E')
        expand_encrypt_key(s.key.bytes, s.key.length, s.ctx);
    else
        expand_decrypt_key(s.key.bytes, s.key.length, s.ctx);
    secure_wipe(s.key);
    const int result = mode == L'E' ? encrypt_stream(s.input, s.output.fd, s.ctx)
                                    : decrypt_stream(s.input, s.output.fd, s.ctx);
    wipe_context(s.ctx);
    return outcome_of_format(result);
}

const std::string& operand_text(operand which, const run_state& s) {
    static const std::string none;
    switch (which) {
        case operand::in_filename: return s.shown[0];
        case operand::out_filename: return s.shown[1];
        case operand::key_file: return s.shown[2];
        case operand::none: break;
    }
    return none;
}

// A path as the system spells it in full, without the \\?\ prefix of a final path; empty when
// it cannot be had.
std::wstring plain_full_path(const wchar_t* path) {
    const DWORD need = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (need == 0) return {};
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(path, need, full.data(), nullptr);
    if (got == 0 || got >= need) return {};
    full.resize(got);
    if (full.rfind(L"\\\\?\\", 0) == 0) full.erase(0, 4);
    return full;
}

// Chosen before the first check, from the operands and the handles alone, so that no message of
// the run, a usage error's included, can land in the data (cmd's >> onto the input or the
// output): standard error whenever standard output is, or may be, a file the run reads or writes.
// Names are compared with the path of standard output's file as text, since opening a name (a
// pipe's, which a client open would connect to) may change what it is; the check after the files
// are open compares identities.
bool early_messages_to_error(int argc, wchar_t** argv) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    const file_identity id = identity_of(out);
    if (id.unreadable) return true;
    if (!id.known) return false;
    wchar_t final_path[MAX_PATH * 4];
    const DWORD n = GetFinalPathNameByHandleW(out, final_path, std::size(final_path),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // A file whose path cannot be had may be any of the run's.
    if (n == 0 || n >= std::size(final_path)) return true;
    const std::wstring standard_output = plain_full_path(final_path);
    const auto is_standard_output = [&](const wchar_t* path) {
        if (std::wcscmp(path, L"/dev/stdin") == 0) {
            const file_identity in = identity_of(GetStdHandle(STD_INPUT_HANDLE));
            return in.unreadable || same_file(in, id);
        }
        const std::wstring full = path[0] != L'\0' ? plain_full_path(path) : std::wstring();
        return !full.empty() && CompareStringOrdinal(full.c_str(), -1, standard_output.c_str(), -1,
                                                     TRUE) == CSTR_EQUAL;
    };
    if (argc > 1 && is_standard_output(argv[1])) return true;
    if (argc > 2 && is_standard_output(argv[2])) return true;
    for (int i = 3; i < argc; ++i)
        if (argv[i][0] == L'@' && is_standard_output(argv[i] + 1)) return true;
    return false;
}

// Standard output, unless that would put the message into the data: when it is the output, the
// input or the key file.
HANDLE message_handle(const run_state& s) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const file_identity id = identity_of(out);
    const bool into_data = id.unreadable || same_file(id, s.input_identity) || same_file(id, s.output.identity) ||
                           (s.has_key_file && same_file(id, s.key_file_identity));
    return into_data ? GetStdHandle(STD_ERROR_HANDLE) : out;
}

// The bytes as on POSIX (UTF-8, a bare line feed) into a file or a pipe; a console is given the
// text as UTF-16, so that names outside ASCII show whatever its code page.
void print_message(const outcome_entry& e, const run_state& s, HANDLE h) {
    if (e.before[0] == '\0' || h == nullptr || h == INVALID_HANDLE_VALUE) return;
    const std::string text = std::string(e.before) + operand_text(e.shown, s) + e.after;
    DWORD mode, written;
    if (GetConsoleMode(h, &mode)) {
        const int n =
            MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
        WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    // Nothing is left to do about a message that cannot be written.
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace
}  // namespace quarlock::windows

int wmain(int argc, wchar_t** argv) {
    using namespace quarlock;
    using namespace quarlock::windows;
    run_state state;
    prepare_process(state);
    const bool early_to_error = early_messages_to_error(argc, argv);
    outcome what = run(argc, argv, state);

    if (state.output.kind != output_kind::none) {
        if (what == outcome::ok)
            what = finish_output(state.output);
        else
            abandon_output(state.output);
    }
    const HANDLE message = early_to_error ? GetStdHandle(STD_ERROR_HANDLE) : message_handle(state);
    if (state.input >= 0) _close(state.input);
    secure_wipe(state.key);
    wipe_context(state.ctx);

    const outcome_entry& e = entry_for(what);
    print_message(e, state, message);
    // A run that succeeded took its key already; the command line keeps the rest.
    if (what != outcome::ok) wipe_operands_after_names(argc, argv);
    wipe_stack_below<64 * 1024>();
    return e.result;
}
