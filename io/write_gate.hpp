// Lets a signal handler stop the pipeline's worker threads before it cleans up (stop_writes in
// <quarlock/io.hpp> closes the gate): once the gate is closed, no write of the writer thread
// starts, and the handler waits for the one under way to end. The handler runs on a thread the
// workers are not (they block every signal), so the writes it waits for are always another's.
#pragma once

namespace quarlock::io_detail {

// Around each write by a worker thread: false once the gate is closed (the write must not start);
// after a true, write_gate_leave once the write is over.
bool write_gate_enter();
void write_gate_leave();

// For a signal handler: closes the gate for good and waits, at most about the given number of
// milliseconds, until no write is under way. Async-signal-safe. False when a write still was.
bool write_gate_close(unsigned limit_ms);

// The same for the worker that deciphers slots of a planned decryption (stop_ciphering): around
// each slot it deciphers, and it leaves only once its registers and the frames below it hold no
// round key any more.
bool cipher_gate_enter();
void cipher_gate_leave();
bool cipher_gate_close(unsigned limit_ms);

}  // namespace quarlock::io_detail
