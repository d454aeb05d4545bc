// The backends that can run the cipher, and which one does. Each backend describes itself once,
// in its own file; registry.cpp lists them in order of preference, and the first constant-time
// one this machine supports runs unless a test or benchmark selects another. The product itself
// never calls select_backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarlock/cipher.hpp"

namespace quarlock {

// rounds is 10, 12 or 14, checked by the public functions before they call a backend.
using block_function = void (*)(const std::uint8_t* in, std::uint8_t* out,
                                const cipher_context& ctx, unsigned rounds);
using cbc_function = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                              std::uint8_t* iv, const cipher_context& ctx, unsigned rounds);
// key_bytes is 16, 24 or 32. Must store exactly what the table schedules store.
using schedule_function = void (*)(const std::uint8_t* key, unsigned key_bytes,
                                   cipher_context& ctx);

struct backend {
    const char* name;
    bool constant_time;   // no branch or memory address depends on key or data
    bool (*supported)();  // whether this processor and operating system can run it
    block_function encrypt_block, decrypt_block;
    cbc_function encrypt_cbc, decrypt_cbc;
    // The schedules, computed without secret-indexed loads where the backend is constant-time.
    schedule_function expand_encrypt_key, expand_decrypt_key;
};

// Every backend built into this library, in order of preference; the portable constant-time
// backend ct64 runs anywhere, and the table backend, which is not constant-time, is last.
std::span<const backend* const> all_backends();

// One line of registry.cpp's list, built or not: for the backend_list program, which shows CI
// which backends a processor with given features must run.
struct backend_row {
    const char* name;
    const char* family;    // the processor family it is built for, or "any"
    const char* features;  // the processor features it needs, as /proc/cpuinfo names them
    const backend* built;  // null where this build does not have it
};
std::span<const backend_row> backend_table();

// The first constant-time backend in the list that this machine supports: the one that runs by
// default. The table backend runs only when selected.
const backend& default_backend();

// The backend in use: the default one unless select_backend chose another.
const backend& active_backend();

// Returns false, changing nothing, when the backend is not supported.
bool select_backend(const backend& chosen);

// The backend of that name, or null.
const backend* find_backend(const char* name);

// Clears the vector registers, where cipher code and library copies may leave round keys or
// data. Defined once per processor family.
void clear_vector_registers();

}  // namespace quarlock
