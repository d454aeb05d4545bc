#include "tool/interrupt.hpp"

#include <atomic>

#include "quarlock/internal/signal_atomic.hpp"
#include "quarlock/internal/wipe.hpp"
#include "tool/platform.hpp"

namespace quarlock {
namespace {

struct wipe_region {
    void* p;
    std::size_t n;
};
constexpr std::size_t wipe_table_size = 16;
wipe_region wipe_table[wipe_table_size];
// Entries below this count are complete; the handler reads no further.
std::atomic<std::size_t> wipe_count{0};
static_assert(detail::signal_safe_atomic<std::size_t>);

}  // namespace

bool wipe_on_interrupt(void* p, std::size_t n) {
    const std::size_t at = wipe_count.load(std::memory_order_relaxed);
    if (at == wipe_table_size) return false;
    wipe_table[at] = {p, n};
    wipe_count.store(at + 1, std::memory_order_release);
    platform::exclude_from_reports(p, n);
    return true;
}

void clean_up_interrupted_run() {
    const std::size_t n = wipe_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) secure_wipe(wipe_table[i].p, wipe_table[i].n);
    platform::undo_output_on_interrupt();
    platform::restore_terminal();
}

}  // namespace quarlock
