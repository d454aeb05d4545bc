// The slot machinery every format function runs on: the library's one-thread runs and memory
// functions, and the I/O layer's pipeline. Part of the internal interface the two libraries
// share (the internal static library quarlock_internal, linked into each): never installed and
// never exported, so a libquarlock-io of one build cannot depend on another build's slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarlock/internal/cipher_frame.hpp"

#include "quarlock/cipher.hpp"

namespace quarlock::detail {

inline constexpr std::size_t block_bytes = 16;

// Size of the pieces the format functions move; the working memory is a few of them at most.
inline constexpr std::size_t chunk_bytes = std::size_t{256} * 1024;
static_assert(chunk_bytes % block_bytes == 0 && chunk_bytes >= 2 * block_bytes);

// The data capacity of a slot for an input of this length hint: a known short input gets one
// slot just large enough to see its end, so a small file touches (and wipes) little memory.
// An unknown length, or 0 (what /proc files report), gets full slots.
std::size_t slot_capacity_for(std::uint64_t length_hint);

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
class slot_cipher {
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

// Deciphers in place a slot of a run planned from the input's known length, which any thread may
// do for any slot: base holds the 16 bytes before the slot's data (the IV, or the cipher block
// before it), the data holds whole blocks, or for the run's last slot at least one block and
// the stolen tail after it. Sets what to write: all of the data. On the thread the signals reach
// (on_worker false) the cipher's frames are marked for the signal handler, as step marks them.
void decrypt_planned(slot& s, const cipher_context& ctx, bool on_worker);

// Fills a slot: a slot that is not the last is full, since a pipe may deliver less than asked
// without being at its end.
void fill(const byte_source& input, slot& s, std::size_t capacity);

// Writes what the slot holds for the output; false on a failure.
bool drain(const byte_sink& output, const slot& s);

}  // namespace quarlock::detail

namespace quarlock::detail {

// Whether ctx carries a complete schedule (round_info byte 0 is 160, 192 or 224); the format
// functions refuse one that does not, before reading or writing anything. Which direction a
// schedule serves is not in the context: its caller keeps track, as the block functions' do.
bool has_schedule(const cipher_context& ctx);

}  // namespace quarlock::detail
