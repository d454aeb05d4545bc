// The C interface over the same slot cipher as every other format function.
#include "quarlock/quarlock.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "backend.hpp"
#include "quarlock/internal/slot.hpp"
#include "quarlock/internal/wipe.hpp"

static_assert(QUARLOCK_OK == quarlock::format_ok &&
              QUARLOCK_ERROR_ARGUMENT == quarlock::format_no_schedule &&
              QUARLOCK_ERROR_READ == quarlock::format_read_failed &&
              QUARLOCK_ERROR_WRITE == quarlock::format_write_failed &&
              QUARLOCK_ERROR_TOO_SHORT == quarlock::format_input_too_short &&
              QUARLOCK_ERROR_RANDOM == quarlock::format_no_random);
static_assert(QUARLOCK_IV_BYTES == quarlock::detail::block_bytes);

namespace quarlock {
namespace {

using detail::block_bytes;

bool key_size_ok(std::size_t key_bytes) {
    return key_bytes == 16 || key_bytes == 24 || key_bytes == 32;
}

// The schedule of a C call, wiped when it goes out of scope.
struct schedule {
    cipher_context ctx{};
    ~schedule() { wipe_context(ctx); }
};

// Every C call runs its work in a frame of its own and then clears what that frame's callees left
// below it (key-schedule locals, the backends' spilled state, copies of blocks) and the vector
// registers, as wipe_context does: a C caller has no other way to clear them. The buffer calls
// clear as deep as any function of the library reaches (their schedule's wipe_context); the
// others as deep as theirs do, which is less and costs less on every small update.
template <typename Work>
[[gnu::noinline]] int run_and_clear(Work&& work) {
    const int result = work();
    wipe_stack_below<c_call_stack_depth>();
    clear_vector_registers();
    return result;
}

// An open incremental object: two small slots taking turns, as the one-thread run's do.
constexpr std::size_t stream_capacity = 256;
static_assert(QUARLOCK_HELD_BYTES == 2 * stream_capacity + block_bytes,
              "an update writes the slot held back (with the IV), the slot filling and its input");

struct stream_state {
    static constexpr std::uint64_t open_encrypting = 0x716c6b2d656e6372,
                                   open_decrypting = 0x716c6b2d64656372;

    stream_state(bool encrypt, const void* object)
        : self(object), cipher(encrypt, encrypt ? iv : nullptr, ctx) {
        for (unsigned i = 0; i < 2; ++i) {
            slots[i].base = area[i];
            slots[i].body = area[i] + block_bytes;
        }
    }

    // Where the object was opened: the state points into itself (the cipher's context and IV,
    // the slots' areas), so a copy or a moved object must not be used.
    const void* self;
    cipher_context ctx{};
    std::uint8_t iv[block_bytes] = {};
    detail::slot_cipher cipher;
    detail::slot slots[2];
    detail::slot* pending = nullptr;
    unsigned current = 0;
    std::uint8_t area[2][block_bytes + stream_capacity] = {};
};

// The object's first word says whether it is open and which way; the state follows it.
template <typename Object>
constexpr bool fits = sizeof(Object::opaque_) >= sizeof(std::uint64_t) + sizeof(stream_state) &&
                      alignof(Object) >= alignof(stream_state);
static_assert(fits<quarlock_encryptor> && fits<quarlock_decryptor>);

template <typename Object>
stream_state* state_of(Object* o) {
    return std::launder(reinterpret_cast<stream_state*>(o->opaque_ + 1));
}

// The state of an object opened for this direction at this address, or null.
template <typename Object>
stream_state* open_state(Object* o, bool encrypt) {
    if (!o) return nullptr;
    const std::uint64_t want =
        encrypt ? stream_state::open_encrypting : stream_state::open_decrypting;
    if (o->opaque_[0] != want) return nullptr;
    stream_state* s = state_of(o);
    return s->self == o ? s : nullptr;
}

// Wipes the object. Only an object opened where it lies runs the state's destructor; a copy's
// points into its original, which is the caller's and is left alone.
template <typename Object>
void close_state(Object* o) {
    const std::uint64_t mark = o->opaque_[0];
    if ((mark == stream_state::open_encrypting || mark == stream_state::open_decrypting) &&
        state_of(o)->self == o)
        state_of(o)->~stream_state();
    secure_wipe(o->opaque_, sizeof o->opaque_);
}

template <typename Object>
int init(Object* o, const std::uint8_t* key, std::size_t key_bytes, bool encrypt) {
    if (!o) return QUARLOCK_ERROR_ARGUMENT;
    secure_wipe(o->opaque_, sizeof o->opaque_);
    if (!key_size_ok(key_bytes)) return QUARLOCK_ERROR_ARGUMENT;
    auto* s = new (o->opaque_ + 1) stream_state(encrypt, o);
    o->opaque_[0] = encrypt ? stream_state::open_encrypting : stream_state::open_decrypting;
    if (encrypt && generate_iv(s->iv) != format_ok) {
        close_state(o);
        return QUARLOCK_ERROR_RANDOM;
    }
    const unsigned n = static_cast<unsigned>(key_bytes);
    if (encrypt)
        expand_encrypt_key(key, n, s->ctx);
    else
        expand_decrypt_key(key, n, s->ctx);
    return QUARLOCK_OK;
}

void put(const detail::slot& s, std::uint8_t* out, std::size_t& written) {
    if (s.out_end <= s.out_begin) return;
    const auto n = static_cast<std::size_t>(s.out_end - s.out_begin);
    std::memcpy(out + written, s.out_begin, n);
    written += n;
}

// A full slot with more input behind it is not the last: it is ciphered, the one held back
// before it goes out, and it is held back in turn.
template <typename Object>
int update(Object* o, bool encrypt, const std::uint8_t* in, std::size_t length, std::uint8_t* out,
           std::size_t* written) {
    if (written) *written = 0;
    stream_state* s = open_state(o, encrypt);
    if (!s || !written) {
        if (o) close_state(o);
        return QUARLOCK_ERROR_ARGUMENT;
    }
    std::size_t w = 0;
    while (length > 0) {
        detail::slot& slot = s->slots[s->current];
        if (slot.length == stream_capacity) {
            slot.last = false;
            if (const int r = s->cipher.step(slot, s->pending); r != format_ok) {
                close_state(o);
                return r;
            }
            if (s->pending) put(*s->pending, out, w);
            s->pending = &slot;
            s->current ^= 1;
            s->slots[s->current].length = 0;
            continue;
        }
        const std::size_t take = std::min(length, stream_capacity - slot.length);
        std::memcpy(slot.body + slot.length, in, take);
        slot.length += take;
        in += take;
        length -= take;
    }
    *written = w;
    return QUARLOCK_OK;
}

template <typename Object>
int finish(Object* o, bool encrypt, std::uint8_t* out, std::size_t* written) {
    if (written) *written = 0;
    stream_state* s = open_state(o, encrypt);
    if (!s || !written) {
        if (o) close_state(o);
        return QUARLOCK_ERROR_ARGUMENT;
    }
    detail::slot& slot = s->slots[s->current];
    slot.last = true;
    const int r = s->cipher.step(slot, s->pending);
    std::size_t w = 0;
    if (r == format_ok) {
        if (s->pending) put(*s->pending, out, w);
        put(slot, out, w);
    }
    *written = w;
    close_state(o);
    return r;
}

}  // namespace
}  // namespace quarlock

using namespace quarlock;

extern "C" {

int quarlock_encrypt_buffer(const uint8_t* key, size_t key_bytes, const uint8_t* plain,
                            size_t length, uint8_t* out) {
    return run_and_clear([=] {
        if (!key_size_ok(key_bytes)) return QUARLOCK_ERROR_ARGUMENT;
        std::uint8_t iv[block_bytes];
        if (generate_iv(iv) != format_ok) {
            secure_wipe(iv);
            return QUARLOCK_ERROR_RANDOM;
        }
        schedule s;
        expand_encrypt_key(key, static_cast<unsigned>(key_bytes), s.ctx);
        const int result = encrypt_buffer(plain, length, iv, out, s.ctx);
        secure_wipe(iv);
        return result;
    });
}

int quarlock_decrypt_buffer(const uint8_t* key, size_t key_bytes, const uint8_t* file,
                            size_t length, uint8_t* out) {
    return run_and_clear([=] {
        if (!key_size_ok(key_bytes)) return QUARLOCK_ERROR_ARGUMENT;
        schedule s;
        expand_decrypt_key(key, static_cast<unsigned>(key_bytes), s.ctx);
        return decrypt_buffer(file, length, out, s.ctx);
    });
}

int quarlock_encryptor_init(quarlock_encryptor* e, const uint8_t* key, size_t key_bytes) {
    return run_and_clear([=] { return init(e, key, key_bytes, true); });
}
int quarlock_encryptor_update(quarlock_encryptor* e, const uint8_t* plain, size_t length,
                              uint8_t* out, size_t* written) {
    return run_and_clear([=] { return update(e, true, plain, length, out, written); });
}
int quarlock_encryptor_final(quarlock_encryptor* e, uint8_t* out, size_t* written) {
    return run_and_clear([=] { return finish(e, true, out, written); });
}
void quarlock_encryptor_abort(quarlock_encryptor* e) {
    run_and_clear([=] {
        if (e) close_state(e);
        return QUARLOCK_OK;
    });
}

int quarlock_decryptor_init(quarlock_decryptor* d, const uint8_t* key, size_t key_bytes) {
    return run_and_clear([=] { return init(d, key, key_bytes, false); });
}
int quarlock_decryptor_update(quarlock_decryptor* d, const uint8_t* file, size_t length,
                              uint8_t* out, size_t* written) {
    return run_and_clear([=] { return update(d, false, file, length, out, written); });
}
int quarlock_decryptor_final(quarlock_decryptor* d, uint8_t* out, size_t* written) {
    return run_and_clear([=] { return finish(d, false, out, written); });
}
void quarlock_decryptor_abort(quarlock_decryptor* d) {
    run_and_clear([=] {
        if (d) close_state(d);
        return QUARLOCK_OK;
    });
}

const char* quarlock_strerror(int result) {
    switch (result) {
        case QUARLOCK_OK: return "success";
        case QUARLOCK_ERROR_ARGUMENT:
            return "invalid argument: a key size other than 16, 24 or 32 bytes, or an object that "
                   "is not open";
        case QUARLOCK_ERROR_READ: return "the input could not be read";
        case QUARLOCK_ERROR_WRITE: return "the output could not be written";
        case QUARLOCK_ERROR_TOO_SHORT: return "the encrypted input is shorter than 16 bytes";
        case QUARLOCK_ERROR_RANDOM: return "the system's random source gave no bytes for the IV";
        default: return "unknown result";
    }
}

const char* quarlock_version(void) { return QUARLOCK_VERSION_STRING; }

const char* quarlock_implementation_name(void) { return active_backend().name; }

int quarlock_implementation_is_constant_time(void) {
    return active_backend().constant_time ? 1 : 0;
}

}  // extern "C"
