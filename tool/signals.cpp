#include "tool/signals.hpp"

#include <signal.h>

#include <atomic>
#include <csignal>

#include "tool/key_entry.hpp"
#include "tool/output_file.hpp"

namespace quarlock {

// Every signal whose default action is to end the process (with or without a core dump), but
// SIGPIPE and SIGXFSZ, which the program ignores. SIGKILL cannot be caught; SIGSTOP, SIGTSTP,
// SIGTTIN and SIGTTOU stop rather than end, SIGCHLD, SIGURG and SIGWINCH are ignored by default.
const int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#if defined(SIGPOLL) && (!defined(SIGIO) || SIGPOLL != SIGIO)
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};
const std::size_t ending_signal_count = sizeof ending_signals / sizeof ending_signals[0];

namespace {

struct wipe_region {
    void* p;
    std::size_t n;
};
constexpr std::size_t wipe_table_size = 16;
wipe_region wipe_table[wipe_table_size];
// Entries below this count are complete; the handler reads no further.
std::atomic<std::size_t> wipe_count{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

void wipe_registered() {
    const std::size_t n = wipe_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
        auto* bytes = static_cast<volatile unsigned char*>(wipe_table[i].p);
        for (std::size_t j = 0; j < wipe_table[i].n; ++j) bytes[j] = 0;
    }
}

void on_signal(int signal_number) {
    wipe_registered();
    remove_temporary_on_signal();
    restore_standard_output_on_signal();
    restore_terminal();
    // The signal is blocked while the handler runs; it is delivered again, with the default
    // action, once the handler returns (a fault by re-executing the faulting instruction).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    static_cast<void>(raise(signal_number));
}

void each_ending_signal(void (*f)(int, void*), void* context) {
    for (std::size_t i = 0; i < ending_signal_count; ++i) f(ending_signals[i], context);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) f(s, context);
#endif
}

}  // namespace

bool signal_wipe_region(void* p, std::size_t n) {
    // Registration happens on the main thread before the work starts; the handler may run at
    // any point, and sees a region only once its entry is whole.
    const std::size_t at = wipe_count.load(std::memory_order_relaxed);
    if (at == wipe_table_size) return false;
    wipe_table[at] = {p, n};
    wipe_count.store(at + 1, std::memory_order_release);
    return true;
}

void install_signal_handlers() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);

    // One signal's clean-up is not interrupted by another's.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    each_ending_signal([](int s, void* mask) { sigaddset(static_cast<sigset_t*>(mask), s); },
                       &action.sa_mask);
    // Blocked while they change hands: an ignored signal that comes in between the set and its
    // restoring waits, and is dropped when SIG_IGN is back.
    sigset_t before_mask;
    pthread_sigmask(SIG_BLOCK, &action.sa_mask, &before_mask);
    each_ending_signal(
        [](int s, void* a) {
            // One call each: set, and put back a disposition the caller chose to ignore (nohup,
            // background jobs), which stays ignored.
            struct sigaction before {};
            if (sigaction(s, static_cast<struct sigaction*>(a), &before) == 0 &&
                before.sa_handler == SIG_IGN)
                sigaction(s, &before, nullptr);
        },
        &action);
    pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
}

}  // namespace quarlock
