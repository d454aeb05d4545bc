// Which atomics a signal handler may use: those whose operations take no lock.
#pragma once

#include <atomic>

namespace quarlock::detail {

// std::atomic<T>::is_always_lock_free, and with GCC on 32-bit ARM Linux before ARMv6 (Debian's
// armel) the word-sized types too. ARMv5 has no exclusive loads and stores, so GCC calls them
// only "sometimes" lock-free; but their loads and stores are single instructions, and their
// read-modify-writes call libgcc's __sync functions, a compare-and-swap loop over the kernel's
// __kernel_cmpxchg helper, which takes no lock and is atomic with respect to signals.
template <typename T>
inline constexpr bool signal_safe_atomic = std::atomic<T>::is_always_lock_free
#if defined(__arm__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
                                           || (sizeof(T) == 4 && alignof(std::atomic<T>) == 4)
#endif
    ;

}  // namespace quarlock::detail
