// The mark the slot cipher keeps while it runs, for the program's signal handler: the one piece
// of the slot machinery the program may see.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarlock::detail {

// While a slot is being ciphered: an address in the frame of the call, above the frames of the
// cipher code below it, which may hold round keys in spilled registers; 0 otherwise. For a signal
// handler that ends the process, to clear those frames of the thread it interrupted (it checks
// the address lies on that thread's stack, above the interrupted stack pointer).
extern std::atomic<std::uintptr_t> ciphering_frame;

}  // namespace quarlock::detail
