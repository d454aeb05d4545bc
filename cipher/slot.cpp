// The slot machinery: the cipher's side of every format function, on one thread or in the I/O
// layer's pipeline. Built into each library that needs it and exported from neither.
#include "quarlock/internal/slot.hpp"

#include <algorithm>
#include <cstring>

#include "quarlock/internal/signal_atomic.hpp"
#include "quarlock/internal/wipe.hpp"
#include "rounds.hpp"

namespace quarlock::detail {
namespace {

void xor_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

// Ciphertext stealing, forward: last holds Cm, tail the r plain bytes after it (which may sit in
// another buffer). Y = (tail XOR Cm[0..r-1]) || Cm[r..15] is chained to Cm like a full block;
// E(Y) takes Cm's place and Cm, cut to r bytes, moves behind it.
void steal_encrypt(std::uint8_t* last, std::uint8_t* tail, std::size_t r,
                   const cipher_context& ctx) {
    std::uint8_t y[block_bytes];
    std::memcpy(y, last, block_bytes);
    xor_bytes(y, tail, r);
    encrypt_block(y, y, ctx);
    std::memcpy(tail, last, r);
    std::memcpy(last, y, block_bytes);
    secure_wipe(y);
}

// Ciphertext stealing, inverse: last holds E(Y), tail Cm[0..r-1], chain C(m-1). D(E(Y)) gives the
// tail masked by Cm[0..r-1] and Cm's stolen bytes r to 15. Leaves Pm in last, the tail in tail.
void steal_decrypt(std::uint8_t* last, std::uint8_t* tail, std::size_t r, std::uint8_t* chain,
                   const cipher_context& ctx) {
    std::uint8_t cm[block_bytes];
    decrypt_block(last, cm, ctx);
    for (std::size_t i = 0; i < r; ++i) {
        const std::uint8_t c = tail[i];
        tail[i] = cm[i] ^ c;
        cm[i] = c;
    }
    decrypt_cbc(cm, last, 1, chain, ctx);
    secure_wipe(cm);
}

}  // namespace

std::size_t slot_capacity_for(std::uint64_t hint) {
    if (hint == 0 || hint >= chunk_bytes) return chunk_bytes;
    return std::max<std::size_t>(2 * block_bytes,
                                 (static_cast<std::size_t>(hint) / block_bytes + 1) * block_bytes);
}

bool has_schedule(const cipher_context& ctx) { return rounds_of(ctx) != 0; }

slot_cipher::~slot_cipher() { secure_wipe(chain_); }

std::atomic<std::uintptr_t> ciphering_frame{0};
static_assert(signal_safe_atomic<std::uintptr_t>);

namespace {

// Runs the cipher calls of f below a frame it marks for the signal handler.
template <typename F>
void marked(F&& f) {
    volatile unsigned char here = 0;
    ciphering_frame.store(reinterpret_cast<std::uintptr_t>(&here), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    f();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ciphering_frame.store(0, std::memory_order_relaxed);
}

}  // namespace

int slot_cipher::step(slot& s, slot* pending) {
    const bool first = first_;
    first_ = false;
    int r = format_ok;
    marked(
        [&] { r = encrypt_ ? encrypt_step(s, pending, first) : decrypt_step(s, pending, first); });
    return r;
}

int slot_cipher::encrypt_step(slot& s, slot* pending, bool first) {
    std::uint8_t* const data = s.body;
    s.out_begin = data;
    s.out_end = data + s.length;
    if (first) {
        std::memcpy(s.base, iv_, block_bytes);
        s.touched = std::max(s.touched, block_bytes);
        s.out_begin = s.base;
        if (s.last && s.length < block_bytes) {
            // Short form: the IV's first n bytes in clear, the rest of it and the masked data in
            // one block.
            xor_bytes(data, iv_, s.length);
            encrypt_block(s.base + s.length, s.base + s.length, ctx_);
            return format_ok;
        }
        std::memcpy(chain_, iv_, block_bytes);
    }
    const std::size_t full = s.length / block_bytes, r = s.length % block_bytes;
    encrypt_cbc(data, data, full, chain_, ctx_);
    if (r > 0) {
        std::uint8_t* const last =
            full > 0 ? data + (full - 1) * block_bytes : pending->out_end - block_bytes;
        steal_encrypt(last, data + full * block_bytes, r, ctx_);
    }
    return format_ok;
}

int slot_cipher::decrypt_step(slot& s, slot* pending, bool first) {
    std::uint8_t* blocks = s.body;
    std::size_t length = s.length;
    s.out_begin = blocks;
    s.out_end = blocks + length;
    if (first && iv_) {
        std::memcpy(chain_, iv_, block_bytes);
    } else if (first) {
        if (s.last && length < block_bytes) return format_input_too_short;
        if (s.last && length < 2 * block_bytes) {
            // Short form of n = length - 16 plain bytes: the block at offset n holds the IV's
            // remaining bytes and the masked data.
            const std::size_t n = length - block_bytes;
            decrypt_block(blocks + n, blocks + n, ctx_);
            xor_bytes(blocks, blocks + block_bytes, n);
            s.out_end = blocks + n;
            return format_ok;
        }
        std::memcpy(chain_, blocks, block_bytes);
        blocks += block_bytes;
        length -= block_bytes;
        s.out_begin = blocks;
    }
    if (pending) {
        std::uint8_t* const held = pending->out_end - block_bytes;
        if (s.last && length > 0 && length < block_bytes) {
            steal_decrypt(held, blocks, length, chain_, ctx_);
            return format_ok;
        }
        decrypt_cbc(held, held, 1, chain_, ctx_);
    }
    const std::size_t full = length / block_bytes, r = length % block_bytes;
    if (!s.last) {
        decrypt_cbc(blocks, blocks, full - 1, chain_, ctx_);
    } else if (r == 0) {
        decrypt_cbc(blocks, blocks, full, chain_, ctx_);
    } else {
        decrypt_cbc(blocks, blocks, full - 1, chain_, ctx_);
        steal_decrypt(blocks + (full - 1) * block_bytes, blocks + full * block_bytes, r, chain_,
                      ctx_);
    }
    return format_ok;
}

void decrypt_planned(slot& s, const cipher_context& ctx, bool on_worker) {
    const auto decipher = [&] {
        std::uint8_t* const blocks = s.body;
        const std::size_t full = s.length / block_bytes, r = s.length % block_bytes;
        s.out_begin = blocks;
        s.out_end = blocks + s.length;
        // The head room is the chain: it holds cipher text, and the ring wipes it with the slot.
        decrypt_cbc(blocks, blocks, r == 0 ? full : full - 1, s.base, ctx);
        if (r != 0)
            steal_decrypt(blocks + (full - 1) * block_bytes, blocks + full * block_bytes, r, s.base,
                          ctx);
    };
    // One mark, the signalled thread's: a worker's would take its place.
    if (on_worker)
        decipher();
    else
        marked(decipher);
}

void fill(const byte_source& input, slot& s, std::size_t capacity) {
    s.length = 0;
    s.last = false;
    while (s.length < capacity) {
        const std::ptrdiff_t got =
            input.read(input.context, s.body + s.length, capacity - s.length);
        if (got <= 0) {
            s.last = true;
            s.read_failed = got < 0;
            break;
        }
        s.length += static_cast<std::size_t>(got);
    }
    s.touched = std::max(s.touched, block_bytes + s.length);
}

bool drain(const byte_sink& output, const slot& s) {
    return s.out_end <= s.out_begin ||
           output.write(output.context, s.out_begin,
                        static_cast<std::size_t>(s.out_end - s.out_begin));
}

}  // namespace quarlock::detail
