// The file format over memory and over any byte source and sink, on the calling thread.
//
// The input moves in slots of up to chunk_bytes. A slot's last block is held back until the next
// slot has arrived: only then is it known whether a partial tail follows, which takes that block
// into ciphertext stealing. The I/O layer runs the same slots as a pipeline.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "quarlock/internal/slot.hpp"
#include "quarlock/internal/system_random.hpp"
#include "quarlock/internal/wipe.hpp"

namespace quarlock {
namespace detail {
namespace {

// Two slots on the heap, wiped as far as they were used.
class slot_pair {
public:
    explicit slot_pair(std::size_t capacity)
        : capacity_(capacity),
          memory_(new (std::nothrow) std::uint8_t[2 * (block_bytes + capacity)]) {
        if (!memory_) return;
        for (std::size_t i = 0; i < 2; ++i) {
            slots_[i].base = memory_.get() + i * (block_bytes + capacity);
            slots_[i].body = slots_[i].base + block_bytes;
        }
    }
    ~slot_pair() {
        for (slot& s : slots_)
            if (s.base) secure_wipe(s.base, s.touched);
    }
    slot_pair(const slot_pair&) = delete;
    slot_pair& operator=(const slot_pair&) = delete;

    bool ok() const { return memory_ != nullptr; }
    std::size_t capacity() const { return capacity_; }
    slot& operator[](std::size_t k) { return slots_[k % 2]; }

private:
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t[]> memory_;
    slot slots_[2];
};

int run_one_thread(bool encrypt, const byte_source& input, const byte_sink& output,
                   const std::uint8_t* iv, const cipher_context& ctx) {
    if (!has_schedule(ctx)) return format_no_schedule;
    slot_pair ring(slot_capacity_for(input.length_hint));
    if (!ring.ok()) return format_no_memory;
    slot_cipher cipher(encrypt, iv, ctx);
    slot* pending = nullptr;
    for (std::size_t k = 0;; ++k) {
        slot& s = ring[k];
        fill(input, s, ring.capacity());
        if (s.read_failed) return format_read_failed;
        if (const int r = cipher.step(s, pending); r != format_ok) return r;
        if (pending && !drain(output, *pending)) return format_write_failed;
        if (s.last) return drain(output, s) ? format_ok : format_write_failed;
        pending = &s;
    }
}

}  // namespace
}  // namespace detail

int generate_iv(std::uint8_t* iv) {
    return system_random_bytes(iv, detail::block_bytes) ? format_ok : format_no_random;
}

int encrypt_channel(const byte_source& input, const byte_sink& output, const std::uint8_t* iv,
                    const cipher_context& ctx) {
    return detail::run_one_thread(true, input, output, iv, ctx);
}

int decrypt_channel(const byte_source& input, const byte_sink& output, const cipher_context& ctx) {
    return detail::run_one_thread(false, input, output, nullptr, ctx);
}

// In memory, the input is one last slot: out carries the slot's head room and its data.
int encrypt_buffer(const std::uint8_t* plain, std::size_t length, const std::uint8_t* iv,
                   std::uint8_t* out, const cipher_context& ctx) {
    if (!detail::has_schedule(ctx)) return format_no_schedule;
    if (length > 0) std::memcpy(out + detail::block_bytes, plain, length);
    detail::slot s;
    s.base = out;
    s.body = out + detail::block_bytes;
    s.length = length;
    s.last = true;
    return detail::slot_cipher(true, iv, ctx).step(s, nullptr);
}

// In memory, the input is one last slot too. The short form is ciphered in a copy (its plain
// bytes are not where the input's are); longer inputs are copied behind their IV into out and
// ciphered there, the IV given to the slot cipher.
int decrypt_buffer(const std::uint8_t* file, std::size_t length, std::uint8_t* out,
                   const cipher_context& ctx) {
    using detail::block_bytes;
    if (!detail::has_schedule(ctx)) return format_no_schedule;
    if (length < block_bytes) return format_input_too_short;
    detail::slot s;
    s.last = true;
    if (length < 2 * block_bytes) {
        std::uint8_t area[2 * block_bytes];
        std::memcpy(area, file, length);
        s.body = area;
        s.length = length;
        const int result = detail::slot_cipher(false, nullptr, ctx).step(s, nullptr);
        if (result == format_ok && s.out_end > s.out_begin)
            std::memcpy(out, s.out_begin, static_cast<std::size_t>(s.out_end - s.out_begin));
        secure_wipe(area);
        return result;
    }
    s.body = out;
    s.length = length - block_bytes;
    std::memcpy(out, file + block_bytes, s.length);
    return detail::slot_cipher(false, file, ctx).step(s, nullptr);
}

}  // namespace quarlock
