#include "pipeline.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#if QUARLOCK_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "quarlock/internal/wipe.hpp"
#include "write_gate.hpp"

namespace quarlock::io_detail {
namespace {

using detail::block_bytes;
using detail::chunk_bytes;
using detail::slot;

// The ring. A file of known size gets slots of large_slot_bytes: a hand-off that must wake a
// sleeping thread costs tens of microseconds on a virtual machine, so each one carries several
// slots (the batches below), and a slot is small enough that the thread that read it deciphers
// it while it is still in that core's cache. Other inputs (pipes, terminals, files whose size
// reads as 0) may stall at any point; they get slots of the usual size and no batches, so that
// what has come in goes out, and a failure shows, while the input waits. What sets the sizes is
// in doc/performance.md: the smallest ring that keeps the throughput.
constexpr std::size_t ring_slots = 8;
static_assert(large_slot_bytes % block_bytes == 0);

// A thread that has to sleep asks to be woken only once several slots are ready (a batch), so
// that it sleeps and wakes once for several slots and not once for each, and the thread that
// wakes it, often the one the run waits for, pays for one wake-up in several slots.
// Encrypting, three threads: the cipher is the slow side and the reader and the writer wait for
// it in long batches. A run cannot stall on the batches: with every thread asleep short of its
// batch the counts would need batches summing to more than ring_slots + 1.
// Decrypting, two: the thread that reads and deciphers, and the writer. Neither can sleep short
// of its batch while the other sleeps as long as each batch leaves a slot: the writer lags the
// reader by the slot the cipher holds back, the reader the writer by the ring.
struct batches {
    std::size_t reader, cipher, writer;
};
constexpr batches encrypt_batches{ring_slots / 2, 1, ring_slots / 2};
constexpr batches decrypt_batches{ring_slots / 2, 0, ring_slots / 2};
constexpr batches stream_batches{1, 1, 1};
static_assert(encrypt_batches.reader + encrypt_batches.cipher + encrypt_batches.writer <=
              ring_slots + 1);
static_assert(decrypt_batches.reader < ring_slots && decrypt_batches.writer < ring_slots);

// The slots of one attempt, in memory of their own that is wiped (as far as it was used) and
// returned at the end.
class slot_ring {
public:
    explicit slot_ring(std::size_t capacity)
        : capacity_(capacity), bytes_(ring_slots * (block_bytes + capacity)) {
#if defined(MAP_ANONYMOUS)
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        memory_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#else
        memory_ = new (std::nothrow) std::uint8_t[bytes_];
#endif
        if (!memory_) return;
        for (std::size_t i = 0; i < ring_slots; ++i) {
            slots_[i].base = memory_ + i * (block_bytes + capacity);
            slots_[i].body = slots_[i].base + block_bytes;
        }
    }
    ~slot_ring() {
        if (!memory_) return;
        for (slot& s : slots_) secure_wipe(s.base, s.touched);
#if defined(MAP_ANONYMOUS)
        munmap(memory_, bytes_);
#else
        delete[] memory_;
#endif
    }
    slot_ring(const slot_ring&) = delete;
    slot_ring& operator=(const slot_ring&) = delete;

    bool ok() const { return memory_ != nullptr; }
    std::size_t capacity() const { return capacity_; }
    slot& operator[](std::size_t k) { return slots_[k % ring_slots]; }

private:
    std::size_t capacity_, bytes_;
    std::uint8_t* memory_ = nullptr;
    slot slots_[ring_slots];
};

// The processors this process may run on.
unsigned usable_cpus() {
#if QUARLOCK_HAVE_SCHED_GETAFFINITY
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        return static_cast<unsigned>(CPU_COUNT(&cpus));
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// On one processor threads only take turns: the hand-offs cost, nothing is gained. Asked once.
bool threads_pay() {
    static const bool two = usable_cpus() >= 2;
    return two;
}

// A count of finished slots with its one waiting thread. Nobody spins: a spin takes a core that
// the reads, the writes or the other processes need, and with a batch a hand-off's sleep is
// small against the work it carries. A waiter that must sleep names the count it waits for in
// want and sleeps; whoever moves the count to it (or to the end, or fails) clears want and wakes
// it. The count and want are sequentially consistent, so either the mover sees the sleeper or
// the sleeper sees the move; a slot's bytes go with the count's store.
struct gate {
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> want{0};  // 0: nobody sleeps
    std::mutex lock;
    std::condition_variable changed;

    void wake() {
        const std::lock_guard<std::mutex> hold(lock);
        changed.notify_one();
    }

    void publish(std::size_t value, bool end) {
        count.store(value);
        std::size_t w = want.load();
        if (w != 0 && (end || value >= w) && want.compare_exchange_strong(w, 0)) wake();
    }
};

// Waits until g's count reaches at least needed, sleeping (when it must) until it reaches
// enough; false once the run has failed.
bool wait_for(gate& g, std::size_t needed, std::size_t enough, const std::atomic<int>& failure) {
    const auto failed = [&] { return failure.load() != format_ok; };
    if (g.count.load(std::memory_order_acquire) >= needed) return !failed();
    std::unique_lock<std::mutex> hold(g.lock);
    g.want.store(enough);
    while (!failed() && g.count.load() < needed) g.changed.wait(hold);
    g.want.store(0);
    return !failed();
}

// Every write of a run, on whichever thread, goes through here. A signal handler closes the gate
// before it cuts the output back; a worker's writes pass it. The calling thread's do not: the
// handler runs on that thread, so no write of its own is under way beside it, and it would wait
// for the one it interrupted.
bool write_slot(const byte_sink& output, const slot& s, bool on_worker) {
    const bool may_write = !on_worker || write_gate_enter();
    const bool drained = may_write && detail::drain(output, s);
    if (may_write && on_worker) write_gate_leave();
    return drained;
}

// One attempt's shared state. Slot k of the run lives in ring[k]; counts only grow.
struct pipeline {
    pipeline(const byte_source& in, const byte_sink& out, slot_ring& r, const batches& b)
        : input(in), output(out), ring(r), batch(b) {}
    const byte_source& input;
    const byte_sink& output;
    slot_ring& ring;
    const batches batch;
    gate filled;    // slots the reader has finished; the cipher waits on it
    gate released;  // slots the cipher has finished, ready to be written; the writer waits on it
    gate written;   // slots the writer has finished, their space free again; the reader waits on it
    std::atomic<int> failure{format_ok};  // the first failure; everyone stops at it

    bool failed() const { return failure.load() != format_ok; }

    void stop_waits() {
        filled.wake();
        released.wake();
        written.wake();
    }

    // Stops the threads that wait on the gates; a read or write in progress is left alone, so
    // this is for an attempt that never got under way.
    void abandon() {
        int none = format_ok;
        failure.compare_exchange_strong(none, format_read_failed);
        stop_waits();
    }

    void fail(int result) {
        int none = format_ok;
        failure.compare_exchange_strong(none, result);
        stop_waits();
        // A thread may be waiting inside a read or a write, where the gates cannot reach.
        if (input.stop) input.stop(input.context);
        if (output.stop) output.stop(output.context);
    }

    // Waits until g's count reaches at least needed, sleeping (when it must) until it reaches
    // enough; false on a failure.
    bool wait_for(gate& g, std::size_t needed, std::size_t enough) const {
        return io_detail::wait_for(g, needed, enough, failure);
    }
};

// Waits for slot k's space and fills it; false when the run stops.
bool take_slot(pipeline& p, std::size_t k) {
    if (k >= ring_slots &&
        !p.wait_for(p.written, k + 1 - ring_slots, k + p.batch.reader - ring_slots))
        return false;
    if (p.failed()) return false;
    slot& s = p.ring[k];
    detail::fill(p.input, s, p.ring.capacity());
    if (s.read_failed) {
        p.fail(format_read_failed);
        return false;
    }
    return true;
}

void* reader_main(void* arg) {
    auto& p = *static_cast<pipeline*>(arg);
    for (std::size_t k = 0;; ++k) {
        if (!take_slot(p, k)) break;
        // Once published the slot is the others'; what this thread needs of it is read first.
        const bool last = p.ring[k].last;
        p.filled.publish(k + 1, last);
        if (last) break;
    }
    wipe_stack_below<32 * 1024>();
    return nullptr;
}

void* writer_main(void* arg) {
    auto& p = *static_cast<pipeline*>(arg);
    for (std::size_t j = 0;; ++j) {
        if (!p.wait_for(p.released, j + 1, j + p.batch.writer)) break;
        slot& s = p.ring[j];
        if (!write_slot(p.output, s, true)) {
            p.fail(format_write_failed);
            break;
        }
        const bool last = s.last;
        p.written.publish(j + 1, last);
        if (last) break;
    }
    wipe_stack_below<32 * 1024>();
    return nullptr;
}

// Ciphers slot k and hands it to the writer: the slot before it, whose last block the cipher
// held back, and this one too when it is the last. False when the run stops.
bool cipher_slot(pipeline& p, detail::slot_cipher& cipher, slot& s, slot* pending,
                 std::size_t k) {
    if (const int r = cipher.step(s, pending); r != format_ok) {
        p.fail(r);
        return false;
    }
    const bool last = s.last;
    p.released.publish(last ? k + 1 : k, last);
    return !last;
}

// The reader and the cipher in one thread: each slot is read, then deciphered in place.
void read_and_cipher(pipeline& p, detail::slot_cipher& cipher) {
    slot* pending = nullptr;
    for (std::size_t k = 0;; ++k) {
        if (!take_slot(p, k)) return;
        slot& s = p.ring[k];
        if (!cipher_slot(p, cipher, s, pending, k)) return;
        pending = &s;
    }
}

// Starts a worker with every signal blocked, so that signals reach the calling thread.
bool start_thread(pthread_t& thread, void* (*body)(void*), void* p) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const bool started = pthread_create(&thread, nullptr, body, p) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// A decryption planned from the input's length: slot k holds the cipher text from 16 + k *
// large_slot_bytes on, so that any thread can read it at its offset, with the 16 bytes before
// it (its chain) in its head room, and decipher it alone. Each of the two threads takes the next
// slot nobody has taken, so that one whose core is shared with other work takes fewer; the
// calling thread writes every slot in order. When the last slot
// would hold less than a block, the slot before gives it one, so that the stolen tail and the
// block it comes from are in one slot.
struct planned {
    planned(const positional_source& in, const byte_sink& out, slot_ring& r,
            const cipher_context& c)
        : input(in), output(out), ring(r), ctx(c) {
        const std::uint64_t data = in.length - block_bytes;
        slots = static_cast<std::size_t>((data + large_slot_bytes - 1) / large_slot_bytes);
        const std::uint64_t tail = data - (slots - 1) * std::uint64_t{large_slot_bytes};
        shift = tail < block_bytes ? block_bytes : 0;
        last_length = static_cast<std::size_t>(tail) + shift;
    }
    const positional_source& input;
    const byte_sink& output;
    slot_ring& ring;
    const cipher_context& ctx;
    std::size_t slots, shift, last_length;
    std::atomic<std::size_t> taken{0};  // slots either thread has taken
    std::atomic<std::size_t> finished[ring_slots] = {};  // k + 1 once slot k is deciphered
    gate deciphered;  // k + 1 for the helper's latest finished slot k; the caller waits on it
    gate written;     // slots written, their space free again; the helper waits on it
    std::atomic<int> failure{format_ok};

    bool failed() const { return failure.load() != format_ok; }
    void fail(int result) {
        int none = format_ok;
        failure.compare_exchange_strong(none, result);
        deciphered.wake();
        written.wake();
    }
    std::size_t length_of(std::size_t k) const {
        if (k + 1 == slots) return last_length;
        return k + 2 == slots ? large_slot_bytes - shift : large_slot_bytes;
    }
    // Where slot k's chain starts: its data starts a block later.
    std::uint64_t offset_of(std::size_t k) const {
        return std::uint64_t{k} * large_slot_bytes - (k + 1 == slots ? shift : 0);
    }
};

bool read_exactly(const positional_source& in, std::uint8_t* dst, std::size_t count,
                  std::uint64_t at) {
    while (count > 0) {
        const std::ptrdiff_t got = in.read_at(in.context, dst, count, at);
        if (got <= 0) return false;
        dst += got;
        count -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Reads and deciphers slot k once its space is free; false when the run stops. An input that
// is not the length it had at the start (shorter, or longer at the end) is a read failure: its
// slots were planned from that length.
bool decipher_planned(planned& p, std::size_t k, bool on_worker) {
    if (p.failed()) return false;
    slot& s = p.ring[k];
    s.length = p.length_of(k);
    s.last = k + 1 == p.slots;
    s.touched = std::max(s.touched, block_bytes + s.length);
    bool whole = read_exactly(p.input, s.base, block_bytes + s.length, p.offset_of(k));
    if (whole && s.last) {
        std::uint8_t beyond;
        whole = p.input.read_at(p.input.context, &beyond, 1, p.input.length) == 0;
    }
    if (!whole) {
        p.fail(format_read_failed);
        return false;
    }
    // A signal reaches the calling thread only, whose handler cannot clear a worker's registers
    // and frames: the worker clears them after every slot, before it waits or a handler that
    // closed the gate goes on.
    if (on_worker && !cipher_gate_enter()) {
        p.fail(format_read_failed);
        return false;
    }
    detail::decrypt_planned(s, p.ctx, on_worker);
    if (on_worker) {
        cipher_context scratch{};
        wipe_context(scratch);
        cipher_gate_leave();
    }
    p.finished[k % ring_slots].store(k + 1, std::memory_order_release);
    return true;
}

void* planned_helper_main(void* arg) {
    auto& p = *static_cast<planned*>(arg);
    constexpr std::size_t batch = ring_slots / 2;
    for (;;) {
        const std::size_t k = p.taken.fetch_add(1);
        if (k >= p.slots) break;
        if (k >= ring_slots &&
            !wait_for(p.written, k + 1 - ring_slots, k + batch - ring_slots, p.failure))
            break;
        if (!decipher_planned(p, k, true)) break;
        p.deciphered.publish(k + 1, false);
    }
    p.deciphered.publish(p.deciphered.count.load(), true);
    wipe_stack_below<32 * 1024>();
    return nullptr;
}

// The calling thread's writes: slots from `next` on, in order, while they are deciphered,
// waiting only while next is below needed. Such a slot was taken already, and the calling
// thread's own below its current one are done: one not done is the helper's, whose gate counts
// up in the order it takes slots. It is woken for that one slot alone: the helper may be waiting
// for room behind it. False when the run stops.
bool write_in_order(planned& p, std::size_t& next, std::size_t needed) {
    while (next < p.slots) {
        if (p.finished[next % ring_slots].load(std::memory_order_acquire) != next + 1) {
            if (next >= needed) break;
            if (!wait_for(p.deciphered, next + 1, next + 1, p.failure)) return false;
        }
        if (p.failed()) return false;
        if (!write_slot(p.output, p.ring[next], false)) {
            p.fail(format_write_failed);
            return false;
        }
        ++next;
        p.written.publish(next, next == p.slots);
    }
    return !p.failed();
}

}  // namespace

bool planned_decryption_pays(std::uint64_t length) {
    return length > pipeline_min_chunks * chunk_bytes && threads_pay();
}

attempt run_planned_decryption(const positional_source& input, const byte_sink& output,
                               const cipher_context& ctx) {
    // The short forms are the one-thread path's.
    if (input.length < 2 * block_bytes) return {attempt::outcome::not_started, format_ok};
    slot_ring ring(large_slot_bytes);
    if (!ring.ok()) return {attempt::outcome::not_started, format_ok};
    planned p{input, output, ring, ctx};
    pthread_t helper{};
    const bool two_threads = p.slots > 1;
    if (two_threads && !start_thread(helper, planned_helper_main, &p))
        return {attempt::outcome::not_started, format_ok};
    std::size_t next = 0;
    for (;;) {
        const std::size_t k = p.taken.fetch_add(1);
        if (k >= p.slots) break;
        const std::size_t needed = k >= ring_slots ? k + 1 - ring_slots : 0;
        if (!write_in_order(p, next, needed) || !decipher_planned(p, k, false)) break;
    }
    if (!p.failed()) write_in_order(p, next, p.slots);
    if (two_threads) pthread_join(helper, nullptr);
    return {attempt::outcome::ran, p.failure.load()};
}

bool pipeline_pays(pipeline_mode mode, bool encrypt, std::uint64_t hint, bool free_sink) {
    if (mode == pipeline_mode::always) return true;
    if (mode == pipeline_mode::never) return false;
    // A small input is done before threads would start: nothing is asked of the system for it.
    if (hint != unknown_length && hint != 0 && hint <= pipeline_min_chunks * chunk_bytes)
        return false;
    // Decrypting, the one thread besides the reader would be the writer's; with a sink whose
    // writes copy nothing it would only add the hand-offs.
    if (!encrypt && free_sink) return false;
    return threads_pay();
}

attempt run_pipeline(bool encrypt, const byte_source& input, const byte_sink& output,
                     const std::uint8_t* iv, const cipher_context& ctx) {
    const std::uint64_t hint = input.length_hint;
    const bool sized = hint != unknown_length && hint >= large_slot_bytes;
    slot_ring ring(sized ? large_slot_bytes : detail::slot_capacity_for(hint));
    if (!ring.ok()) return {attempt::outcome::not_started, format_ok};
    pipeline p{input, output, ring,
               !sized    ? stream_batches
               : encrypt ? encrypt_batches
                         : decrypt_batches};
    // The writer first: until the reader runs, nothing has been taken from the input, so the
    // caller can still run on one thread.
    pthread_t reader, writer;
    if (!start_thread(writer, writer_main, &p)) return {attempt::outcome::not_started, format_ok};
    detail::slot_cipher cipher(encrypt, iv, ctx);
    if (!encrypt) {
        // Decryption costs a fraction of the read that brings its bytes in: the reading thread
        // deciphers each slot while it is still in its cache, and only the writer is apart.
        read_and_cipher(p, cipher);
        pthread_join(writer, nullptr);
        return {attempt::outcome::ran, p.failure.load()};
    }
    if (!start_thread(reader, reader_main, &p)) {
        p.abandon();
        pthread_join(writer, nullptr);
        return {attempt::outcome::not_started, format_ok};
    }
    // Encryption is a chain the reads and writes cannot keep up with: it has a thread to itself.
    slot* pending = nullptr;
    for (std::size_t k = 0;; ++k) {
        if (!p.wait_for(p.filled, k + 1, k + p.batch.cipher)) break;
        slot& s = ring[k];
        if (!cipher_slot(p, cipher, s, pending, k)) break;
        pending = &s;
    }
    pthread_join(reader, nullptr);
    pthread_join(writer, nullptr);
    return {attempt::outcome::ran, p.failure.load()};
}

}  // namespace quarlock::io_detail

namespace quarlock {
namespace {

int run_channel(bool encrypt, const byte_source& input, const byte_sink& output,
                const std::uint8_t* iv, const cipher_context& ctx, pipeline_mode mode) {
    if (!detail::has_schedule(ctx)) return format_no_schedule;
    if (io_detail::pipeline_pays(mode, encrypt, input.length_hint, false)) {
        const io_detail::attempt a = io_detail::run_pipeline(encrypt, input, output, iv, ctx);
        if (a.how == io_detail::attempt::outcome::ran) return a.result;
    }
    return encrypt ? encrypt_channel(input, output, iv, ctx) : decrypt_channel(input, output, ctx);
}

}  // namespace

int encrypt_channel(const byte_source& input, const byte_sink& output, const std::uint8_t* iv,
                    const cipher_context& ctx, pipeline_mode mode) {
    return run_channel(true, input, output, iv, ctx, mode);
}

int decrypt_channel(const byte_source& input, const byte_sink& output, const cipher_context& ctx,
                    pipeline_mode mode) {
    return run_channel(false, input, output, nullptr, ctx, mode);
}

}  // namespace quarlock
