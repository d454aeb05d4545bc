#include "tool/stream.hpp"

#include <cstring>

#include "tool/random_bytes.hpp"
#include "tool/results.hpp"
#include "tool/wipe.hpp"

namespace quarlock {
namespace {

constexpr std::size_t block_bytes = 16;
constexpr std::size_t chunk_blocks = stream_chunk_bytes / block_bytes;
static_assert(stream_chunk_bytes % block_bytes == 0);

// Working memory of one run: plain data passes through it, so it is wiped before returning.
struct stream_area {
    // The IV, or the bytes of it written in clear, sits right before the data, so the first
    // write carries both.
    alignas(64) std::uint8_t head_and_data[block_bytes + stream_chunk_bytes + 2 * block_bytes];
    std::uint8_t chain[block_bytes];
    std::uint8_t scratch[block_bytes];
};

// Reads until count bytes arrived or the stream reports end of file or an error: a pipe may
// deliver less than asked without being at its end.
std::size_t read_fully(std::FILE* input, std::uint8_t* dst, std::size_t count, bool& failed) {
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = std::fread(dst + done, 1, count - done, input);
        done += got;
        if (done == count) break;
        if (std::ferror(input)) {
            failed = true;
            break;
        }
        if (std::feof(input) || got == 0) break;
    }
    return done;
}

bool write_all(std::FILE* output, const std::uint8_t* src, std::size_t count) {
    return std::fwrite(src, 1, count, output) == count;
}

void xor_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

int encrypt_in(std::FILE* input, std::FILE* output, const cipher_context& ctx, stream_area& a) {
    std::uint8_t* const iv = a.head_and_data;
    std::uint8_t* const data = iv + block_bytes;
    fill_random_bytes(iv, block_bytes);

    // One block more than a chunk: the block before a partial tail must be known to be the
    // last full one before it is encrypted, so a block always stays back until more arrives.
    constexpr std::size_t capacity = stream_chunk_bytes + block_bytes;
    bool failed = false;
    std::size_t have = read_fully(input, data, capacity, failed);
    if (failed) return result_read_failed;

    if (have < block_bytes) {
        // Short form: the IV's first n bytes in clear, the rest of it and the masked data in
        // one block.
        xor_bytes(data, iv, have);
        encrypt_block(iv + have, iv + have, ctx);
        return write_all(output, iv, have + block_bytes) ? 0 : result_write_failed;
    }

    std::memcpy(a.chain, iv, block_bytes);
    const std::uint8_t* write_from = iv;
    while (have == capacity) {
        encrypt_cbc(data, data, chunk_blocks, a.chain, ctx);
        const auto count = static_cast<std::size_t>(data + stream_chunk_bytes - write_from);
        if (!write_all(output, write_from, count)) return result_write_failed;
        write_from = data;
        std::memcpy(data, data + stream_chunk_bytes, block_bytes);
        have = block_bytes + read_fully(input, data + block_bytes, stream_chunk_bytes, failed);
        if (failed) return result_read_failed;
    }

    const std::size_t full = have / block_bytes, tail = have % block_bytes;
    encrypt_cbc(data, data, full, a.chain, ctx);
    if (tail > 0) {
        // Ciphertext stealing: Y = (T XOR Cm[0..r-1]) || Cm[r..15] is chained to Cm like a
        // full block, E(Y) takes Cm's place and Cm is cut to r bytes behind it.
        std::uint8_t* const last = data + (full - 1) * block_bytes;
        std::uint8_t* const partial = last + block_bytes;
        std::memcpy(a.scratch, last, block_bytes);
        xor_bytes(a.scratch, partial, tail);
        encrypt_block(a.scratch, a.scratch, ctx);
        std::memcpy(partial, last, tail);
        std::memcpy(last, a.scratch, block_bytes);
    }
    return write_all(output, write_from, static_cast<std::size_t>(data + have - write_from))
               ? 0
               : result_write_failed;
}

int decrypt_in(std::FILE* input, std::FILE* output, const cipher_context& ctx, stream_area& a) {
    std::uint8_t* const data = a.head_and_data;
    bool failed = false;
    std::size_t have = read_fully(input, data, 2 * block_bytes, failed);
    if (failed) return result_read_failed;
    if (have < block_bytes) return result_input_too_short;

    if (have < 2 * block_bytes) {
        // Short form of n = have - 16 plain bytes: the block at offset n holds the IV's
        // remaining bytes and the masked data.
        const std::size_t n = have - block_bytes;
        decrypt_block(data + n, data + n, ctx);
        xor_bytes(data, data + block_bytes, n);
        return write_all(output, data, n) ? 0 : result_write_failed;
    }

    std::memcpy(a.chain, data, block_bytes);
    std::memcpy(data, data + block_bytes, block_bytes);
    have = block_bytes;
    // As in encryption, a block stays back until more arrives: with a partial tail, the last
    // full block (E(Y)) is decrypted together with it.
    constexpr std::size_t capacity = stream_chunk_bytes + block_bytes;
    for (;;) {
        have += read_fully(input, data + have, capacity - have, failed);
        if (failed) return result_read_failed;
        if (have < capacity) break;
        decrypt_cbc(data, data, chunk_blocks, a.chain, ctx);
        if (!write_all(output, data, stream_chunk_bytes)) return result_write_failed;
        std::memcpy(data, data + stream_chunk_bytes, block_bytes);
        have = block_bytes;
    }

    const std::size_t full = have / block_bytes, tail = have % block_bytes;
    if (tail == 0) {
        decrypt_cbc(data, data, full, a.chain, ctx);
    } else {
        decrypt_cbc(data, data, full - 1, a.chain, ctx);
        // D(E(Y)) gives the tail masked by Cm[0..r-1] and Cm's stolen bytes r to 15.
        std::uint8_t* const stolen = data + (full - 1) * block_bytes;
        std::uint8_t* const partial = stolen + block_bytes;
        decrypt_block(stolen, a.scratch, ctx);
        for (std::size_t i = 0; i < tail; ++i) {
            const std::uint8_t cm = partial[i];
            partial[i] = a.scratch[i] ^ cm;
            a.scratch[i] = cm;
        }
        decrypt_cbc(a.scratch, stolen, 1, a.chain, ctx);
    }
    return write_all(output, data, have) ? 0 : result_write_failed;
}

}  // namespace

int encrypt_stream(std::FILE* input, std::FILE* output, const cipher_context& ctx) {
    stream_area area;
    const int result = encrypt_in(input, output, ctx, area);
    secure_wipe(area);
    return result;
}

int decrypt_stream(std::FILE* input, std::FILE* output, const cipher_context& ctx) {
    stream_area area;
    const int result = decrypt_in(input, output, ctx, area);
    secure_wipe(area);
    return result;
}

}  // namespace quarlock
