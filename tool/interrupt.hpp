// The program's one answer to what would end it before the run is over: a signal on POSIX, a
// console event (Ctrl-C, Ctrl-Break, a closed console, log-off, shut-down) on Windows. Each
// platform's handler calls clean_up_interrupted_run, then ends the process as the event would
// have, so that the caller still sees it.
#pragma once

#include <cstddef>

namespace quarlock {

// Memory the interrupt path wipes first (the key, the key operand, the cipher context, buffers
// holding plain text). A fixed table: a region that does not fit is not registered, and the
// function returns false. Registered on the main thread; the handler may run at any point, on
// Windows on a thread of its own. On Windows the region is also kept out of error reports.
bool wipe_on_interrupt(void* p, std::size_t n);

// What a run cut short owes, in order: the registered memory wiped, the output undone (no
// temporary left, standard output's file back to its size at the start), the terminal given
// back. Async-signal-safe.
void clean_up_interrupted_run();

namespace platform {
// The output's part of it (output.hpp's platform side): once it has run, nothing more is put in
// place.
void undo_output_on_interrupt();
// Keeps a region out of the reports the system writes of a failing process (Windows).
void exclude_from_reports(void* p, std::size_t n);
}  // namespace platform

}  // namespace quarlock
