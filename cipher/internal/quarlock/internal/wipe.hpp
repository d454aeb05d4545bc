// Clearing secrets in a way the compiler may not drop as a dead store; for the library and the
// program alike. Needs nothing beyond the C++ standard library.
#pragma once

#include <cstddef>
#include <cstring>

namespace quarlock {
namespace wipe_detail {
// Called through a volatile pointer, memset is a call the compiler cannot see into, so it cannot
// drop it as a dead store. The same form everywhere (no explicit_bzero, which is not standard),
// so that every file that includes this header has the same definition.
inline void* (*const volatile memset_function)(void*, int, std::size_t) = std::memset;
}  // namespace wipe_detail

inline void secure_wipe(void* p, std::size_t n) {
    wipe_detail::memset_function(p, 0, n);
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

// How deep below its caller's frame any public function of the library reaches on the stack,
// rounded up, with room to spare; measured by the library's stack-depth test. wipe_context clears
// this much.
inline constexpr std::size_t library_stack_depth = std::size_t{16} * 1024;

}  // namespace quarlock
