// What the Windows program leaves of a key in its own memory: read at its exit through the
// debugging API, as a debugger or a full memory dump of the process would see it.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli_fixture.hpp"
#include "tests/hex.hpp"
#include "tests/traces.hpp"

namespace quarlock::test {
namespace {

// Text as UTF-16LE bytes: the operands arrive so, and the wide copies keep that form.
std::string utf16_of(const std::string& ascii) {
    std::string wide;
    for (const char c : ascii) wide += {c, '\0'};
    return wide;
}

struct exit_memory {
    std::string memory;  // every committed, readable page, one after another
    std::uint32_t exit_code = 0;
    std::string failure;  // why there is no memory
};

// Windows's TEB is two pages. Wine allocates its own per-thread data after it (its debug
// strings, which hold the command line as its C runtimes trace it at start-up), which the
// program cannot reach and Windows does not have.
constexpr std::size_t teb_size = 0x2000;

// Committed, readable memory of a stopped process, without the part of each TEB's region that
// lies past the TEB.
std::string memory_of(HANDLE process, const std::vector<char*>& tebs) {
    std::vector<std::pair<char*, char*>> skipped;
    for (char* teb : tebs) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQueryEx(process, teb, &region, sizeof region) == sizeof region)
            skipped.emplace_back(teb + teb_size,
                                 static_cast<char*>(region.BaseAddress) + region.RegionSize);
    }
    std::string memory;
    MEMORY_BASIC_INFORMATION region{};
    for (char* at = nullptr;
         VirtualQueryEx(process, at, &region, sizeof region) == sizeof region;) {
        char* const base = static_cast<char*>(region.BaseAddress);
        char* const end = base + region.RegionSize;
        if (end <= at) break;
        at = end;
        if (region.State != MEM_COMMIT || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD))) continue;
        bool crosses = false;
        for (const auto& [from, to] : skipped) crosses = crosses || (from < end && to > base);
        std::string chunk(region.RegionSize, '\0');
        SIZE_T got = 0;
        if (!crosses && ReadProcessMemory(process, base, chunk.data(), chunk.size(), &got)) {
            memory.append(chunk, 0, got);
            continue;
        }
        // Page by page, past the skipped part and any page that will not read.
        constexpr std::size_t page = 4096;
        for (char* p = base; p < end; p += page) {
            bool skip = false;
            for (const auto& [from, to] : skipped) skip = skip || (p >= from && p < to);
            if (!skip && ReadProcessMemory(process, p, chunk.data(), page, &got))
                memory.append(chunk, 0, got);
        }
    }
    return memory;
}

// The file name of a module the debugger was told of.
std::wstring name_of(HANDLE file) {
    wchar_t name[MAX_PATH * 2];
    const DWORD n = GetFinalPathNameByHandleW(file, name, std::size(name), FILE_NAME_NORMALIZED);
    return n > 0 && n < std::size(name) ? std::wstring(name, n) : std::wstring();
}

bool is_ntdll(const std::wstring& path) {
    const std::wstring tail = L"\\ntdll.dll";
    return path.size() >= tail.size() &&
           CompareStringOrdinal(path.c_str() + path.size() - tail.size(), -1, tail.c_str(), -1,
                                TRUE) == CSTR_EQUAL;
}

// Runs the program under the debugging API and reads its memory as it enters
// RtlExitUserProcess, after main returned and the C runtime ran its exit: by the exit-process
// event wine has already unmapped it. The breakpoint goes in the program's ntdll at the
// function's offset in this process's, the same file.
exit_memory memory_at_exit(const std::vector<std::string>& args) {
    exit_memory result;
    const HMODULE own_ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto own_exit = reinterpret_cast<const char*>(
        reinterpret_cast<void*>(GetProcAddress(own_ntdll, "RtlExitUserProcess")));
    if (!own_exit) {
        result.failure = "no RtlExitUserProcess in ntdll";
        return result;
    }
    const std::ptrdiff_t exit_offset = own_exit - reinterpret_cast<const char*>(own_ntdll);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    std::wstring line;
    for (const auto& a : args) line += (line.empty() ? L"" : L" ") + quoted_argument(wide_of(a));
    // Windows gives a process started under a debugger a heap that fills freed blocks, which
    // would hide what they held; this variable asks for the ordinary one.
    std::wstring environment;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* v = block; *v; v += std::wcslen(v) + 1)
            environment.append(v, std::wcslen(v) + 1);
        FreeEnvironmentStringsW(block);
    }
    environment += L"_NO_DEBUG_HEAP=1";
    environment += L'\0';
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION info{};
    const std::wstring application = wide_of(args[0]);
    const bool started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        DEBUG_ONLY_THIS_PROCESS | CREATE_UNICODE_ENVIRONMENT,
                                        environment.data(), nullptr, &startup, &info);
    CloseHandle(nul);
    if (!started) {
        result.failure = "CreateProcessW: error " + std::to_string(GetLastError());
        return result;
    }
    CloseHandle(info.hThread);

    std::map<DWORD, HANDLE> threads;  // the debugger's handles, which the system closes
    std::vector<char*> tebs;
    char* breakpoint = nullptr;
    BYTE original = 0;
    bool stopped = false;
    for (;;) {
        DEBUG_EVENT event{};
        // A bound, not a pause: the program ends in well under a second.
        if (!WaitForDebugEvent(&event, 60'000)) {
            result.failure = "no debug event within a minute";
            TerminateProcess(info.hProcess, 1);
            break;
        }
        DWORD continuation = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                threads[event.dwThreadId] = event.u.CreateProcessInfo.hThread;
                tebs.push_back(static_cast<char*>(event.u.CreateProcessInfo.lpThreadLocalBase));
                if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
                break;
            case CREATE_THREAD_DEBUG_EVENT:
                threads[event.dwThreadId] = event.u.CreateThread.hThread;
                tebs.push_back(static_cast<char*>(event.u.CreateThread.lpThreadLocalBase));
                break;
            case EXIT_THREAD_DEBUG_EVENT: threads.erase(event.dwThreadId); break;
            case LOAD_DLL_DEBUG_EVENT:
                if (event.u.LoadDll.hFile) {
                    if (!breakpoint && is_ntdll(name_of(event.u.LoadDll.hFile))) {
                        char* const at =
                            static_cast<char*>(event.u.LoadDll.lpBaseOfDll) + exit_offset;
                        const BYTE int3 = 0xCC;
                        if (ReadProcessMemory(info.hProcess, at, &original, 1, nullptr) &&
                            WriteProcessMemory(info.hProcess, at, &int3, 1, nullptr)) {
                            FlushInstructionCache(info.hProcess, at, 1);
                            breakpoint = at;
                        }
                    }
                    CloseHandle(event.u.LoadDll.hFile);
                }
                break;
            case EXCEPTION_DEBUG_EVENT: {
                const EXCEPTION_RECORD& e = event.u.Exception.ExceptionRecord;
                if (e.ExceptionCode != EXCEPTION_BREAKPOINT) {
                    continuation = DBG_EXCEPTION_NOT_HANDLED;
                } else if (breakpoint && e.ExceptionAddress == breakpoint) {
                    result.memory = memory_of(info.hProcess, tebs);
                    stopped = true;
                    // The function runs on from its first instruction, as if never stopped.
                    WriteProcessMemory(info.hProcess, breakpoint, &original, 1, nullptr);
                    FlushInstructionCache(info.hProcess, breakpoint, 1);
                    CONTEXT context{};
                    context.ContextFlags = CONTEXT_CONTROL;
                    const HANDLE thread = threads[event.dwThreadId];
                    if (GetThreadContext(thread, &context)) {
                        context.Rip = reinterpret_cast<DWORD64>(breakpoint);
                        SetThreadContext(thread, &context);
                    }
                }
                break;
            }
            case EXIT_PROCESS_DEBUG_EVENT: result.exit_code = event.u.ExitProcess.dwExitCode; break;
            default: break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation);
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) break;
    }
    if (result.failure.empty() && !breakpoint)
        result.failure = "no breakpoint could be set in the program's ntdll";
    else if (result.failure.empty() && !stopped)
        result.failure = "the program ended without entering RtlExitUserProcess";
    WaitForSingleObject(info.hProcess, 60'000);
    CloseHandle(info.hProcess);
    return result;
}

class secrets_test : public cli_test {};

// A usage error wipes every operand after the file names, so that a key given in the wrong
// place or with a stray operand leaves no text in memory at exit: neither the UTF-16 operand
// nor any narrow copy of the command line.
TEST_F(secrets_test, a_usage_error_leaves_no_key_text_in_memory) {
    const std::string key =
        to_hex(reinterpret_cast<const std::uint8_t*>(random_text(32, 17).data()), 32);
    // The whole key, and either half of it, in both encodings.
    trace_list traces;
    for (const auto& [what, piece] : key_text_traces(key)) {
        traces.emplace_back(what + ", ASCII", piece);
        traces.emplace_back(what + ", UTF-16", utf16_of(piece));
    }
    std::map<std::string, std::size_t> found;
    for (const auto& [label, operands] : usage_error_forms(key)) {
        std::vector<std::string> command = {QUARLOCK_BINARY, plain.string(), path("out")};
        command.insert(command.end(), operands.begin(), operands.end());
        SCOPED_TRACE(label);
        const exit_memory run = memory_at_exit(command);
        ASSERT_EQ(run.failure, "");
        ASSERT_FALSE(run.memory.empty());
        EXPECT_EQ(run.exit_code, 0xFFFFFFFFu);  // the usage error's result
        count_traces(found, label, run.memory, traces);
    }
    EXPECT_TRUE(found.empty()) << report_of(found);
}

}  // namespace
}  // namespace quarlock::test
