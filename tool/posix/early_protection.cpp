// The process holds a key: before the loader runs any other initialisation code, it can no
// longer be dumped, traced or read by other processes of the same user. An entry in
// .preinit_array runs before every shared library's constructors; elsewhere the earliest
// constructor priority is the next best thing.
#include <sys/resource.h>

#if QUARLOCK_HAVE_PRCTL
#include <sys/prctl.h>
#elif QUARLOCK_HAVE_PROCCTL
#include <sys/procctl.h>
#include <unistd.h>
#elif QUARLOCK_HAVE_PT_DENY_ATTACH
#include <sys/ptrace.h>
#include <sys/types.h>
#endif

namespace {

void protect_process(int /*argc*/, char** /*argv*/, char** /*envp*/) {
    // No core file, whatever the soft limit becomes later.
    struct rlimit none {};
    static_cast<void>(setrlimit(RLIMIT_CORE, &none));
#if QUARLOCK_HAVE_PRCTL
    // Also closes ptrace attach and /proc/PID/mem to processes of the same user.
    static_cast<void>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
#elif QUARLOCK_HAVE_PROCCTL
    int disable = PROC_TRACE_CTL_DISABLE;
    static_cast<void>(procctl(P_PID, getpid(), PROC_TRACE_CTL, &disable));
#elif QUARLOCK_HAVE_PT_DENY_ATTACH
    static_cast<void>(ptrace(PT_DENY_ATTACH, 0, nullptr, 0));
#endif
}

}  // namespace

#if defined(__ELF__)
[[gnu::used,
  gnu::section(".preinit_array")]] void (*const quarlock_protect_process)(int, char**,
                                                                          char**) = protect_process;
#else
[[gnu::constructor(101)]] void quarlock_protect_process() { protect_process(0, nullptr, nullptr); }
#endif
