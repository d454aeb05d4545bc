#include "write_gate.hpp"

#include "quarlock/io.hpp"

#include <time.h>

#include <atomic>

#include "quarlock/internal/signal_atomic.hpp"

namespace quarlock::io_detail {
namespace {

// Sequentially consistent, so that either a writer sees the gate closed or the handler sees the
// writer's count: never both miss each other. Whole words: some processors (RISC-V) have no
// lock-free atomics on single bytes, and a lock would not be safe in a signal handler.
std::atomic<unsigned> closed{0};
std::atomic<unsigned> writing{0};
static_assert(detail::signal_safe_atomic<unsigned>);

}  // namespace

bool write_gate_enter() {
    writing.fetch_add(1);
    if (!closed.load()) return true;
    writing.fetch_sub(1);
    return false;
}

void write_gate_leave() { writing.fetch_sub(1); }

bool write_gate_close(unsigned limit_ms) {
    closed.store(1);
    // A write to a regular file ends within moments; one into a stalled pipe may not, and there is
    // nothing there to clean up, so the wait is bounded.
    const timespec tick{0, 100L * 1000};
    for (unsigned waited = 0; writing.load() != 0; ++waited) {
        if (waited >= limit_ms * 10) return false;
        nanosleep(&tick, nullptr);
    }
    return true;
}

}  // namespace quarlock::io_detail

namespace quarlock {

bool stop_writes(unsigned limit_ms) { return io_detail::write_gate_close(limit_ms); }

}  // namespace quarlock
