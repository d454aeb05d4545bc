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
struct gate_state {
    std::atomic<unsigned> closed{0};
    std::atomic<unsigned> inside{0};

    bool enter() {
        inside.fetch_add(1);
        if (!closed.load()) return true;
        inside.fetch_sub(1);
        return false;
    }
    void leave() { inside.fetch_sub(1); }
    bool close(unsigned limit_ms) {
        closed.store(1);
        const timespec tick{0, 100L * 1000};
        for (unsigned waited = 0; inside.load() != 0; ++waited) {
            if (waited >= limit_ms * 10) return false;
            nanosleep(&tick, nullptr);
        }
        return true;
    }
};
static_assert(detail::signal_safe_atomic<unsigned>);

gate_state writes, ciphers;

}  // namespace

bool write_gate_enter() { return writes.enter(); }
void write_gate_leave() { writes.leave(); }
// A write to a regular file ends within moments; one into a stalled pipe may not, and there is
// nothing there to clean up, so the wait is bounded.
bool write_gate_close(unsigned limit_ms) { return writes.close(limit_ms); }

bool cipher_gate_enter() { return ciphers.enter(); }
void cipher_gate_leave() { ciphers.leave(); }
bool cipher_gate_close(unsigned limit_ms) { return ciphers.close(limit_ms); }

}  // namespace quarlock::io_detail

namespace quarlock {

bool stop_writes(unsigned limit_ms) { return io_detail::write_gate_close(limit_ms); }
bool stop_ciphering(unsigned limit_ms) { return io_detail::cipher_gate_close(limit_ms); }

}  // namespace quarlock
