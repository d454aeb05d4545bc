// The program's answer on POSIX to a signal that would end it: the interrupt path's clean-up
// (interrupt.hpp), then the signal's own default action, so that the caller still sees the
// signal. SIGPIPE and SIGXFSZ are ignored, so that a closed pipe or a file-size limit fails the
// write and is reported as a write failure.
#include <signal.h>
#if defined(__linux__) && defined(__x86_64__)
#include <pthread.h>
#include <ucontext.h>
#define QUARLOCK_WIPES_INTERRUPTED_CONTEXT 1
#else
#define QUARLOCK_WIPES_INTERRUPTED_CONTEXT 0
#endif

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "quarlock/internal/cipher_frame.hpp"
#include "quarlock/internal/wipe.hpp"
#include "quarlock/io.hpp"
#include "tool/interrupt.hpp"
#include "tool/platform.hpp"

namespace quarlock::platform {
namespace {

// Every signal whose default action is to end the process (with or without a core dump), but
// SIGPIPE and SIGXFSZ, which the program ignores. SIGKILL cannot be caught; SIGSTOP, SIGTSTP,
// SIGTTIN and SIGTTOU stop rather than end, SIGCHLD, SIGURG and SIGWINCH are ignored by default.
constexpr int ending_signals[] = {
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
constexpr std::size_t ending_signal_count = std::size(ending_signals);

#if QUARLOCK_WIPES_INTERRUPTED_CONTEXT
// The main thread's stack, the one thread the signals reach (the workers block them all), taken
// when the handler is installed: the handler may not ask for it.
std::uintptr_t stack_low = 0, stack_high = 0;

void note_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
        stack_low = reinterpret_cast<std::uintptr_t>(base);
        stack_high = stack_low + size;
    }
    pthread_attr_destroy(&attr);
}

// What the interrupted thread held when the signal came, if it was inside the cipher: its vector
// registers (all fifteen round keys of AES-256 fit in them), which the kernel saved in the signal
// frame, and the cipher's frames above its stack pointer (a round key set spilled there, and the
// red zone below it that a leaf function uses). Neither is ever resumed, since the re-raised
// signal ends the process before the context returns.
//
// The kernel lays the signal frame over the stack below the red zone, where cipher calls that have
// returned left their spilled round keys (and the dynamic linker's lazy binding its XSAVE of the
// vector registers), and does not write all of it: XSAVE skips reserved bytes, the gaps of the
// standard layout and components in their initial state, and the frame's alignment leaves padding
// on both sides of the saved state. All of that is cleared with the registers: the way out reads
// none of it but the components the header names, which then load as zeros.
void wipe_interrupted_registers(ucontext_t* uc) {
    if (!uc->uc_mcontext.fpregs) return;
    auto* fx = reinterpret_cast<unsigned char*>(uc->uc_mcontext.fpregs);
    // xmm0..15 in the legacy area and the 48 reserved bytes after them, which XSAVE does not write.
    secure_wipe(fx + 160, std::size_t{16} * 16 + 48);
    // The extended area, in the processor's standard layout, when the kernel says it is there
    // (struct _fpx_sw_bytes at byte 464: magic1, extended_size, xfeatures, xstate_size; the XSAVE
    // header at 512, then the ymm, zmm and other components up to xstate_size, then magic2).
    std::uint32_t magic = 0, extended = 0, size = 0;
    std::memcpy(&magic, fx + 464, 4);
    std::memcpy(&extended, fx + 468, 4);
    std::memcpy(&size, fx + 480, 4);
    if (magic != 0x46505853U || size < 576 || std::size_t{size} + 4 > extended) return;
    secure_wipe(fx + 576, size - 576);
    // The padding: from the siginfo's end (it follows the kernel's ucontext, whose signal mask is
    // 8 bytes) to the saved state, which is aligned down to 64 bytes, and from that state's end to
    // the red zone.
    auto* const frame_end =
        reinterpret_cast<unsigned char*>(&uc->uc_sigmask) + 8 + sizeof(siginfo_t);
    if (frame_end <= fx && fx - frame_end < 64)
        secure_wipe(frame_end, static_cast<std::size_t>(fx - frame_end));
    const auto red_zone_bottom = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]) - 128;
    const auto state_end = reinterpret_cast<std::uintptr_t>(fx) + extended;
    if (state_end <= red_zone_bottom && red_zone_bottom - state_end < 64)
        secure_wipe(fx + extended, red_zone_bottom - state_end);
}

void wipe_interrupted_stack(const ucontext_t* uc) {
    // Only the cipher's own frames: those above hold what the other threads still use (the
    // pipeline's shared state), and they keep running until the process ends.
    const std::uintptr_t top = detail::ciphering_frame.load(std::memory_order_relaxed);
    constexpr std::uintptr_t red_zone = 128;
    const auto sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    if (top == 0 || stack_high == 0 || sp < stack_low + red_zone || top <= sp ||
        top >= stack_high || top - sp > c_call_stack_depth)
        return;
    // The interrupted stack pointer comes as an integer in the saved context.
    secure_wipe(reinterpret_cast<void*>(sp - red_zone),  // NOLINT(performance-no-int-to-ptr)
                top - (sp - red_zone));
}
#endif

void on_signal(int signal_number, siginfo_t* /*info*/, void* context) {
    // A worker deciphering a slot finishes it and clears its own registers and frames: this
    // handler can reach only its own thread's.
    static_cast<void>(stop_ciphering(1000));
#if QUARLOCK_WIPES_INTERRUPTED_CONTEXT
    auto* uc = static_cast<ucontext_t*>(context);
    if (uc) wipe_interrupted_registers(uc);
#else
    static_cast<void>(context);
#endif
    clean_up_interrupted_run();
#if QUARLOCK_WIPES_INTERRUPTED_CONTEXT
    // Last, once nothing more is needed of the interrupted thread's frames.
    if (uc) wipe_interrupted_stack(uc);
#endif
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

// No core file and no tracing were set up before main (early_protection.cpp). The handler goes on
// every signal whose default action ends the process; a signal the caller ignores stays ignored.
void protect_process() {
#if QUARLOCK_WIPES_INTERRUPTED_CONTEXT
    note_stack();
#endif
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);

    // One signal's clean-up is not interrupted by another's.
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO;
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

}  // namespace quarlock::platform
