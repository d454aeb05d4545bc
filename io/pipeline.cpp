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
constexpr std::size_t large_slot_bytes = chunk_bytes / 2;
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
        if (g.count.load(std::memory_order_acquire) >= needed) return !failed();
        std::unique_lock<std::mutex> hold(g.lock);
        g.want.store(enough);
        while (!failed() && g.count.load() < needed) g.changed.wait(hold);
        g.want.store(0);
        return !failed();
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
        if (!detail::drain(p.output, s)) {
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
bool start_thread(pthread_t& thread, void* (*body)(void*), pipeline& p) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const bool started = pthread_create(&thread, nullptr, body, &p) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

}  // namespace

bool pipeline_pays(pipeline_mode mode, bool encrypt, std::uint64_t hint, bool free_sink) {
    if (mode == pipeline_mode::always) return true;
    if (mode == pipeline_mode::never) return false;
    // A small input is done before threads would start: nothing is asked of the system for it.
    if (hint != unknown_length && hint != 0 && hint <= pipeline_min_chunks * chunk_bytes)
        return false;
    // Decrypting, the one thread besides the reader would be the writer's; with a sink whose
    // writes copy nothing it would only add the hand-offs.
    if (!encrypt && free_sink) return false;
    // On one processor the threads only take turns; the hand-offs cost, nothing is gained.
    static const unsigned cpus = usable_cpus();
    return cpus >= 2;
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
    if (!start_thread(writer, writer_main, p)) return {attempt::outcome::not_started, format_ok};
    detail::slot_cipher cipher(encrypt, iv, ctx);
    if (!encrypt) {
        // Decryption costs a fraction of the read that brings its bytes in: the reading thread
        // deciphers each slot while it is still in its cache, and only the writer is apart.
        read_and_cipher(p, cipher);
        pthread_join(writer, nullptr);
        return {attempt::outcome::ran, p.failure.load()};
    }
    if (!start_thread(reader, reader_main, p)) {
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
