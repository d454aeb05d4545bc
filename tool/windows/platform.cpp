// The program's operands, input, messages and process protection on Windows (platform.hpp). The
// operands arrive as UTF-16: file names go to the wide file functions unchanged, messages show
// them in UTF-8.
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

#include "quarlock/internal/wipe.hpp"
#include "tool/interrupt.hpp"
#include "tool/platform.hpp"
#include "tool/windows/output_state.hpp"

namespace quarlock::platform {
namespace {

// A fault ends the process at once: no error dialog, and no report of the process's memory,
// which holds the key.
LONG WINAPI on_fault(EXCEPTION_POINTERS* /*fault*/) {
    TerminateProcess(GetCurrentProcess(), 0xC0000409u);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Ctrl-C, Ctrl-Break, a closed console, log-off or shut-down: the interrupt path's clean-up, then
// the end Windows' own handler would give, STATUS_CONTROL_C_EXIT. The output's lock stays held
// (undo_output_on_interrupt), so the run, on its own thread, puts nothing in place after this.
BOOL WINAPI on_console_event(DWORD /*event*/) {
    clean_up_interrupted_run();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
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

// A path as the system spells it in full, without the \\?\ prefix of a final path; empty when
// it cannot be had.
std::wstring plain_full_path(const wchar_t* path) {
    std::wstring full = full_path_of(path);
    if (full.rfind(L"\\\\?\\", 0) == 0) full.erase(0, 4);
    return full;
}

}  // namespace

void protect_process() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(on_fault);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // Messages and data are bytes: no CRLF translation on the standard descriptors.
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
}

// Kept out of crash dumps where Windows allows: WerRegisterExcludedMemoryBlock came with
// Windows 10, so it is looked up rather than linked.
void exclude_from_reports(void* p, std::size_t n) {
    using exclude_fn = HRESULT(WINAPI*)(const void*, DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto exclude = kernel ? reinterpret_cast<exclude_fn>(reinterpret_cast<void*>(
                                      GetProcAddress(kernel, "WerRegisterExcludedMemoryBlock")))
                                : nullptr;
    if (exclude) exclude(p, static_cast<DWORD>(n));
}

// Wipes every entry of a C runtime's argument vector that is the operand.
template <typename Char>
void wipe_in_vector(Char** vector, const std::wstring& operand) {
    if (!vector) return;
    for (; *vector; ++vector) {
        Char* entry = *vector;
        std::size_t i = 0;
        while (i < operand.size() && static_cast<wchar_t>(static_cast<std::make_unsigned_t<Char>>(
                                         entry[i])) == operand[i])
            ++i;
        if (i == operand.size() && entry[i] == 0) secure_wipe(entry, i * sizeof(Char));
    }
}

template <typename T>
T* runtime_export(HMODULE m, const char* name) {
    return m ? reinterpret_cast<T*>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// The copies of the command line and of the arguments that the C runtimes keep besides the
// vector the program was given: msvcrt's (the program's own) as exported data, and ucrtbase's
// (which other DLLs load, and which parses the command line as it loads) through its accessors.
void wipe_runtime_copies(const std::wstring& operand) {
    const HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll");
    if (auto* line = runtime_export<char*>(msvcrt, "_acmdln"))
        blank_in_command_line(*line, operand.c_str());
    if (auto* line = runtime_export<wchar_t*>(msvcrt, "_wcmdln"))
        blank_in_command_line(*line, operand.c_str());
    if (auto* v = runtime_export<char**>(msvcrt, "__argv")) wipe_in_vector(*v, operand);
    if (auto* v = runtime_export<wchar_t**>(msvcrt, "__wargv")) wipe_in_vector(*v, operand);
    const HMODULE ucrt = GetModuleHandleW(L"ucrtbase.dll");
    if (auto* f = runtime_export<char**()>(ucrt, "__p__acmdln"))
        blank_in_command_line(*f(), operand.c_str());
    if (auto* f = runtime_export<wchar_t**()>(ucrt, "__p__wcmdln"))
        blank_in_command_line(*f(), operand.c_str());
    if (auto* f = runtime_export<char***()>(ucrt, "__p___argv")) wipe_in_vector(*f(), operand);
    if (auto* f = runtime_export<wchar_t***()>(ucrt, "__p___wargv")) wipe_in_vector(*f(), operand);
}

// The argument vector the program was given, the wide and narrow command lines that
// GetCommandLineW/A return (the first of them is the one in the process environment block that
// other processes read) and the C runtimes' own copies. A single character holds no key, and
// blanking it would hit the same letter elsewhere in the line.
void wipe_operand(wchar_t* operand) {
    if (operand[0] != L'\0' && operand[1] != L'\0') {
        // A copy to compare with: the operand itself may be one of the runtimes' entries.
        std::wstring text(operand);
        blank_in_command_line(GetCommandLineW(), text.c_str());
        blank_in_command_line(GetCommandLineA(), text.c_str());
        wipe_runtime_copies(text);
        secure_wipe(text.data(), text.size() * sizeof(wchar_t));
    }
    secure_wipe(operand, std::wcslen(operand) * sizeof(wchar_t));
}

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string text_of(const wchar_t* text) {
    const int need = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 1) return {};
    std::string s(static_cast<std::size_t>(need), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), need, nullptr, nullptr);
    s.resize(static_cast<std::size_t>(need - 1));
    return s;
}

outcome open_input(const wchar_t* path, input_file& in) {
    // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS: it has no bytes to give.
    const HANDLE h =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return outcome::input_unopened;
    in.identity = identity_of(h);
    in.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (in.fd < 0) {
        CloseHandle(h);
        return outcome::input_unopened;
    }
    return outcome::ok;
}

void close_input(input_file& in) {
    if (in.fd >= 0) _close(in.fd);
    in.fd = -1;
}

// Names are compared with the path of standard output's file as text, since opening a name (a
// pipe's, which a client open would connect to) may change what it is; the check after the files
// are open compares identities.
standard_output_view look_at_standard_output() {
    using verdict = standard_output_view::verdict;
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return {verdict::standard_output, {}, {}};
    const file_identity id = identity_of(out);
    if (id.unreadable) return {verdict::standard_error, id, {}};
    if (!id.known) return {verdict::standard_output, id, {}};
    wchar_t final_path[MAX_PATH * 4];
    const DWORD n = GetFinalPathNameByHandleW(out, final_path, std::size(final_path),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // A file whose path cannot be had may be any of the run's.
    if (n == 0 || n >= std::size(final_path)) return {verdict::standard_error, id, {}};
    return {verdict::by_names, id, plain_full_path(final_path)};
}

bool names_standard_output(const standard_output_view& out, const wchar_t* name) {
    if (std::wcscmp(name, L"/dev/stdin") == 0) {
        const file_identity in = identity_of(GetStdHandle(STD_INPUT_HANDLE));
        return in.unreadable || same_file(in, out.identity);
    }
    const std::wstring full = name[0] != L'\0' ? plain_full_path(name) : std::wstring();
    return !full.empty() &&
           CompareStringOrdinal(full.c_str(), -1, out.path.c_str(), -1, TRUE) == CSTR_EQUAL;
}

file_identity standard_output_identity() { return identity_of(GetStdHandle(STD_OUTPUT_HANDLE)); }

// The bytes as on POSIX (UTF-8, a bare line feed) into a file or a pipe; a console is given the
// text as UTF-16, so that names outside ASCII show whatever its code page.
void write_message(bool to_error, const std::string& text) {
    const HANDLE h = GetStdHandle(to_error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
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

}  // namespace quarlock::platform
