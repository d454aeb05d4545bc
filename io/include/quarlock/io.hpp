// The quarlock file format between open file descriptors: the I/O layer over the cipher library.
// It uses the operating system (POSIX, and Linux's faster calls where they exist) and may start
// threads; link quarlock::io for it.
#pragma once

#include "quarlock/cipher.hpp"

namespace quarlock {

// Read to the input's end and written from the output's current position; neither is closed. A
// failure leaves in the output what was written before it. Where the machine has the cores for
// it, large inputs are encrypted by three threads at once (reader, cipher, writer) and decrypted
// by two (the reader deciphers, a writer writes); into an output whose writes copy nothing
// (/dev/null) a regular file is decrypted by two threads that each read and decipher every other
// piece at its own offset (a file that changes its length meanwhile is a read failure), and any
// other input by one; small ones start no thread. Into a regular file the write-back to the device starts as the data comes, where the
// system can, so that making the file durable afterwards is cheap. Results as for the format
// functions of <quarlock/cipher.hpp>.
QUARLOCK_API int encrypt_fd(int input, int output, const uint8_t* iv, const cipher_context& ctx);
QUARLOCK_API int decrypt_fd(int input, int output, const cipher_context& ctx);

#if !defined(_WIN32)
// For a signal handler that cuts an output back before the process ends: from this call on, no
// write of the threads of encrypt_fd and decrypt_fd starts (they fail as write failures), and the
// call waits, at most about limit_ms milliseconds, for a write under way to end. A write of the
// calling thread is no concern: it cannot go on while its thread runs the handler. For the rest
// of the process; async-signal-safe. False when a write was still under way. (Windows runs the
// format on one thread.)
QUARLOCK_API bool stop_writes(unsigned limit_ms);

// For a signal handler that clears the process's secrets before it ends: from this call on, no
// thread of decrypt_fd but the caller's starts deciphering another piece (it ends the run), and
// the call waits, at most about limit_ms milliseconds, for the one under way, whose thread leaves
// no round key in its registers or below its frame. The caller's thread is the handler's own
// concern. For the rest of the process; async-signal-safe. False when a piece was still under way.
QUARLOCK_API bool stop_ciphering(unsigned limit_ms);
#endif

}  // namespace quarlock
