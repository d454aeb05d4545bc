// The slot machinery every format function runs on: the library's one-thread runs and memory
// functions, and the I/O layer's pipeline. Not installed; the I/O layer reaches it as a peer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarlock/cipher.hpp"

namespace quarlock::detail {

inline constexpr std::size_t block_bytes = 16;

// Size of the pieces the format functions move; the working memory is a few of them at most.
inline constexpr std::size_t chunk_bytes = std::size_t{256} * 1024;
static_assert(chunk_bytes % block_bytes == 0 && chunk_bytes >= 2 * block_bytes);

// The data capacity of a slot for an input of this length hint: a known short input gets one
// slot just large enough to see its end, so a small file touches (and wipes) little memory.
// An unknown length, or 0 (what /proc files report), gets full slots.
QUARLOCK_API std::size_t slot_capacity_for(std::uint64_t length_hint);

// One piece of the input: a block of head room at base (the IV, or the clear IV bytes of the
// short form, goes there, so one write carries it with the data), then up to `capacity` data
// bytes at body = base + 16. Only a first encrypting slot uses the head room; a decrypting slot
// whose IV is known may have none (base null).
struct slot {
    std::uint8_t* base = nullptr;
    std::uint8_t* body = nullptr;
    std::size_t length = 0;  // data bytes read
    bool last = false;       // nothing follows: the read that ended it saw the end or an error
    bool read_failed = false;
    std::uint8_t* out_begin = nullptr;  // what to write
    std::uint8_t* out_end = nullptr;
    std::size_t touched = 0;  // bytes from base that may hold data, for the wipe
};

// The cipher's side of a run: the chaining block and which slot comes first. Every format
// function, in memory or streamed, on one thread or in the pipeline, ciphers through this.
//
// iv is the IV for encryption. For decryption it is null (the IV is the input's first block) or
// the IV already taken from the input, which then starts at the first cipher block and must be
// 16 bytes or more.
class QUARLOCK_API slot_cipher {
public:
    slot_cipher(bool encrypt, const std::uint8_t* iv, const cipher_context& ctx)
        : encrypt_(encrypt), iv_(iv), ctx_(ctx) {}
    ~slot_cipher();
    slot_cipher(const slot_cipher&) = delete;
    slot_cipher& operator=(const slot_cipher&) = delete;

    // Ciphers slot s in place and sets what to write of it. pending is the slot before, still
    // held back (its last block may yet change), or null for the first slot.
    int step(slot& s, slot* pending);

private:
    int encrypt_step(slot& s, slot* pending, bool first);
    int decrypt_step(slot& s, slot* pending, bool first);

    bool encrypt_;
    bool first_ = true;
    const std::uint8_t* iv_;
    const cipher_context& ctx_;
    std::uint8_t chain_[block_bytes] = {};
};

// Fills a slot: a slot that is not the last is full, since a pipe may deliver less than asked
// without being at its end.
QUARLOCK_API void fill(const byte_source& input, slot& s, std::size_t capacity);

// Writes what the slot holds for the output; false on a failure.
QUARLOCK_API bool drain(const byte_sink& output, const slot& s);

}  // namespace quarlock::detail

namespace quarlock::detail {

// The expand functions mark a schedule's direction in round_info[1]; a context built otherwise
// has 0 there and is taken for either.
inline constexpr std::size_t direction_byte = 1;
inline constexpr std::uint8_t encrypting = 'E', decrypting = 'D';

// Whether ctx carries a complete schedule that may serve this direction; the format functions
// refuse one that does not, before reading or writing anything.
QUARLOCK_API bool has_schedule(const cipher_context& ctx, bool encrypt);

}  // namespace quarlock::detail
