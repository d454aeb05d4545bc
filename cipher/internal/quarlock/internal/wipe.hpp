// The one way secrets are cleared, in the library and the program alike: stores the compiler may
// not drop as dead. Needs nothing beyond the C++ standard library.
//
// Everything here has internal linkage, so that the files built with instruction-set flags (see
// key_schedule.hpp) use it too: an inline function with external linkage compiled there could be
// the one copy the linker keeps for every caller, with instructions other processors lack. The
// cost is a copy per file of a few instructions. memset is on POSIX's list of async-signal-safe
// functions, so a signal handler may clear with secure_wipe as well.
#pragma once

#include <cstddef>
#include <cstring>

namespace quarlock {
namespace {  // NOLINT(cert-dcl59-cpp): internal linkage on purpose, for the reason above

// Called through a volatile pointer, memset is a call the compiler cannot see into, so it cannot
// drop it as a dead store (and explicit_bzero is not standard).
void* (*const volatile wipe_memset)(void*, int, std::size_t) = std::memset;

inline void secure_wipe(void* p, std::size_t n) {
    wipe_memset(p, 0, n);
    // The cleared bytes count as read, so no later optimisation removes the stores either.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

template <typename T>
void secure_wipe(T& object) {
    secure_wipe(&object, sizeof object);
}

// Clears a region of the stack just below the caller, where the frames of deeper calls (key
// schedules, cipher code, the C library's copies) may have left secrets behind.
template <std::size_t bytes>
[[gnu::noinline]] void wipe_stack_below() {
    unsigned char area[bytes];
    secure_wipe(area, sizeof area);
    // The area is live until here, so the clear cannot be dropped with the frame.
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace

// How deep below its caller's frame any public function of the library reaches on the stack,
// rounded up, with room to spare; measured by the library's stack-depth test. wipe_context clears
// this much.
inline constexpr std::size_t library_stack_depth = std::size_t{16} * 1024;

// How deep the C interface's calls clear below their own frame: twice the deepest reach of
// any of the library's functions (under 4 KiB, the threaded file path's), measured by the same
// test, which also checks that these calls leave nothing there.
inline constexpr std::size_t c_call_stack_depth = std::size_t{8} * 1024;

}  // namespace quarlock
