// The C interface against libcrypto: the buffer calls, the incremental objects at many lengths
// and split points, and the misuse they refuse.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <random>

#include <gtest/gtest.h>

#include "quarlock/cipher.hpp"
#include "quarlock/quarlock.h"
#include "tests/hex.hpp"
#include "tests/openssl_oracle.hpp"

// The library takes its working memory with new (std::nothrow); this test binary can make that
// fail. A sanitizer's runtime has its own operator new, which is left alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARLOCK_OWN_OPERATOR_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QUARLOCK_OWN_OPERATOR_NEW 1
#endif
#endif
namespace {
bool refuse_allocations = false;
}  // namespace

#if !defined(QUARLOCK_OWN_OPERATOR_NEW)
void* operator new[](std::size_t n, const std::nothrow_t& /*tag*/) noexcept {
    if (refuse_allocations) return nullptr;
    try {
        return ::operator new[](n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
#endif

namespace quarlock::test {
namespace {

bytes random_of(std::size_t n, std::mt19937_64& rng) {
    bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// The IV of an encrypted file, recovered with libcrypto: in clear for 16 plain bytes or more,
// else its first n bytes in clear and the rest inside the one block.
bytes iv_of(const bytes& key, const bytes& file) {
    const std::size_t n = file.size() - 16;
    if (n >= 16) return {file.begin(), file.begin() + 16};
    const bytes block = openssl_run("ECB", false, key, nullptr,
                                    bytes(file.begin() + static_cast<long>(n), file.end()));
    bytes iv(file.begin(), file.begin() + static_cast<long>(n));
    iv.insert(iv.end(), block.begin(), block.begin() + static_cast<long>(16 - n));
    return iv;
}

std::vector<std::size_t> lengths() {
    std::vector<std::size_t> v;
    for (std::size_t n = 0; n <= 80; ++n) v.push_back(n);
    for (std::size_t n :
         {255u, 256u, 257u, 271u, 272u, 273u, 511u, 512u, 513u, 528u, 529u, 1000u, 4103u})
        v.push_back(n);
    return v;
}

// Pieces of these sizes in turn: one byte, odd, a block, around a slot.
const std::size_t piece_patterns[][3] = {{1, 1, 1},     {7, 16, 5},      {16, 16, 16},
                                         {255, 1, 300}, {256, 256, 256}, {1000000, 1, 1}};

// Runs an incremental object over input in the given pieces; checks every call's bound.
template <typename Object, typename Update, typename Final>
int run_pieces(Object& o, Update update, Final final, const bytes& input,
               const std::size_t* pattern, bytes& out) {
    out.assign(input.size() + 2 * QUARLOCK_HELD_BYTES + 16, 0);
    std::size_t at = 0, w = 0;
    for (unsigned i = 0; at < input.size(); ++i) {
        const std::size_t n = std::min(pattern[i % 3], input.size() - at);
        std::size_t got = ~std::size_t{0};
        if (const int r = update(&o, input.data() + at, n, out.data() + w, &got); r != QUARLOCK_OK)
            return r;
        EXPECT_LE(got, n + QUARLOCK_HELD_BYTES);
        at += n;
        w += got;
    }
    std::size_t got = ~std::size_t{0};
    const int r = final(&o, out.data() + w, &got);
    if (r == QUARLOCK_OK) {
        EXPECT_LE(got, std::size_t{QUARLOCK_HELD_BYTES});
        w += got;
    }
    out.resize(w);
    return r;
}

TEST(c_api, buffer_and_incremental_calls_agree_with_libcrypto_at_every_length_and_split) {
    std::mt19937_64 rng(21);
    for (std::size_t key_bytes : {16u, 24u, 32u}) {
        const bytes key = random_of(key_bytes, rng);
        for (std::size_t n : lengths()) {
            SCOPED_TRACE("key " + std::to_string(key_bytes) + ", length " + std::to_string(n));
            const bytes plain = random_of(n, rng);
            bytes file(n + QUARLOCK_IV_BYTES);
            ASSERT_EQ(quarlock_encrypt_buffer(key.data(), key_bytes, plain.data(), n, file.data()),
                      QUARLOCK_OK);
            ASSERT_TRUE(same_bytes(file, oracle_encrypt(key, iv_of(key, file).data(), plain)));
            bytes back(n + 1);
            ASSERT_EQ(quarlock_decrypt_buffer(key.data(), key_bytes, file.data(), file.size(),
                                              back.data()),
                      QUARLOCK_OK);
            back.resize(n);
            ASSERT_TRUE(same_bytes(back, plain));

            for (const auto& pattern : piece_patterns) {
                SCOPED_TRACE("pieces " + std::to_string(pattern[0]) + "," +
                             std::to_string(pattern[1]));
                quarlock_encryptor e;
                ASSERT_EQ(quarlock_encryptor_init(&e, key.data(), key_bytes), QUARLOCK_OK);
                bytes streamed;
                ASSERT_EQ(run_pieces(e, quarlock_encryptor_update, quarlock_encryptor_final, plain,
                                     pattern, streamed),
                          QUARLOCK_OK);
                ASSERT_EQ(streamed.size(), n + 16);
                ASSERT_TRUE(
                    same_bytes(streamed, oracle_encrypt(key, iv_of(key, streamed).data(), plain)));

                quarlock_decryptor d;
                ASSERT_EQ(quarlock_decryptor_init(&d, key.data(), key_bytes), QUARLOCK_OK);
                bytes plain_back;
                ASSERT_EQ(run_pieces(d, quarlock_decryptor_update, quarlock_decryptor_final, file,
                                     pattern, plain_back),
                          QUARLOCK_OK);
                ASSERT_TRUE(same_bytes(plain_back, plain));
            }
        }
    }
}

TEST(c_api, two_encryptions_of_the_same_bytes_differ_by_their_iv) {
    const bytes key(16, 1), plain(40, 2);
    bytes a(56), b(56);
    ASSERT_EQ(quarlock_encrypt_buffer(key.data(), 16, plain.data(), 40, a.data()), QUARLOCK_OK);
    ASSERT_EQ(quarlock_encrypt_buffer(key.data(), 16, plain.data(), 40, b.data()), QUARLOCK_OK);
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 16, b.begin()));
}

// What the C calls refuse, each before writing anything.
TEST(c_api, misuse_is_refused_with_a_result_and_nothing_written) {
    const bytes key(32, 3), data(64, 4);
    bytes out(200, 0xee);
    for (std::size_t bad : {0u, 15u, 17u, 128u, 256u}) {
        EXPECT_EQ(quarlock_encrypt_buffer(key.data(), bad, data.data(), 10, out.data()),
                  QUARLOCK_ERROR_ARGUMENT)
            << bad;
        EXPECT_EQ(quarlock_decrypt_buffer(key.data(), bad, data.data(), 40, out.data()),
                  QUARLOCK_ERROR_ARGUMENT)
            << bad;
        quarlock_encryptor e;
        EXPECT_EQ(quarlock_encryptor_init(&e, key.data(), bad), QUARLOCK_ERROR_ARGUMENT) << bad;
        std::size_t w = 99;
        EXPECT_EQ(quarlock_encryptor_update(&e, data.data(), 10, out.data(), &w),
                  QUARLOCK_ERROR_ARGUMENT)
            << bad;
    }
    for (std::size_t n : {0u, 1u, 15u}) {
        EXPECT_EQ(quarlock_decrypt_buffer(key.data(), 32, data.data(), n, out.data()),
                  QUARLOCK_ERROR_TOO_SHORT);
        quarlock_decryptor d;
        ASSERT_EQ(quarlock_decryptor_init(&d, key.data(), 32), QUARLOCK_OK);
        std::size_t w = 99;
        EXPECT_EQ(quarlock_decryptor_update(&d, data.data(), n, out.data(), &w), QUARLOCK_OK);
        EXPECT_EQ(w, 0u);
        EXPECT_EQ(quarlock_decryptor_final(&d, out.data(), &w), QUARLOCK_ERROR_TOO_SHORT);
    }
    for (auto b : out) ASSERT_EQ(b, 0xee);
    // A closed object, after final or abort, takes nothing more.
    quarlock_encryptor e;
    ASSERT_EQ(quarlock_encryptor_init(&e, key.data(), 32), QUARLOCK_OK);
    std::size_t w = 0;
    ASSERT_EQ(quarlock_encryptor_final(&e, out.data(), &w), QUARLOCK_OK);
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(quarlock_encryptor_update(&e, data.data(), 1, out.data(), &w),
              QUARLOCK_ERROR_ARGUMENT);
    EXPECT_EQ(quarlock_encryptor_final(&e, out.data(), &w), QUARLOCK_ERROR_ARGUMENT);
    quarlock_decryptor d;
    ASSERT_EQ(quarlock_decryptor_init(&d, key.data(), 32), QUARLOCK_OK);
    quarlock_decryptor_abort(&d);
    EXPECT_EQ(quarlock_decryptor_final(&d, out.data(), &w), QUARLOCK_ERROR_ARGUMENT);
    // An object's direction is in its memory as well as its type.
    quarlock_decryptor* as_decryptor = reinterpret_cast<quarlock_decryptor*>(&e);
    ASSERT_EQ(quarlock_encryptor_init(&e, key.data(), 32), QUARLOCK_OK);
    EXPECT_EQ(quarlock_decryptor_update(as_decryptor, data.data(), 1, out.data(), &w),
              QUARLOCK_ERROR_ARGUMENT);
    EXPECT_EQ(quarlock_encryptor_update(&e, data.data(), 1, out.data(), &w),
              QUARLOCK_ERROR_ARGUMENT)
        << "a misused object is closed";
}

// Every refused update or final leaves 0 in *written, whatever the caller had there, so a
// caller that advances by it stays put.
TEST(c_api, a_refused_call_sets_written_to_zero) {
    const bytes key(16, 3), data(300, 4);
    bytes out(1200);
    auto refused = [&](auto&& call) {
        std::size_t w = 12345;
        EXPECT_EQ(call(&w), QUARLOCK_ERROR_ARGUMENT);
        EXPECT_EQ(w, 0u);
    };
    quarlock_encryptor e;
    quarlock_decryptor d;
    // Closed after final, after abort, after a failed init.
    ASSERT_EQ(quarlock_encryptor_init(&e, key.data(), 16), QUARLOCK_OK);
    std::size_t w = 0;
    ASSERT_EQ(quarlock_encryptor_final(&e, out.data(), &w), QUARLOCK_OK);
    refused([&](std::size_t* n) { return quarlock_encryptor_update(&e, data.data(), 300, out.data(), n); });
    refused([&](std::size_t* n) { return quarlock_encryptor_final(&e, out.data(), n); });
    ASSERT_EQ(quarlock_decryptor_init(&d, key.data(), 16), QUARLOCK_OK);
    quarlock_decryptor_abort(&d);
    refused([&](std::size_t* n) { return quarlock_decryptor_update(&d, data.data(), 300, out.data(), n); });
    refused([&](std::size_t* n) { return quarlock_decryptor_final(&d, out.data(), n); });
    EXPECT_EQ(quarlock_decryptor_init(&d, key.data(), 20), QUARLOCK_ERROR_ARGUMENT);
    refused([&](std::size_t* n) { return quarlock_decryptor_final(&d, out.data(), n); });
    // No object at all, and an object of the other direction.
    refused([&](std::size_t* n) { return quarlock_encryptor_update(nullptr, data.data(), 1, out.data(), n); });
    refused([&](std::size_t* n) { return quarlock_decryptor_final(nullptr, out.data(), n); });
    ASSERT_EQ(quarlock_encryptor_init(&e, key.data(), 16), QUARLOCK_OK);
    refused([&](std::size_t* n) {
        return quarlock_decryptor_final(reinterpret_cast<quarlock_decryptor*>(&e), out.data(), n);
    });
}

// An open object is tied to its address: a copy (what a realloc that moves a block makes) is
// refused and wiped, since it would write through pointers into the old block, and the original
// goes on and gives a file that decrypts.
TEST(c_api, a_moved_or_copied_open_object_is_refused_and_its_original_goes_on) {
    const bytes key(24, 8);
    bytes plain(1000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    bytes file(plain.size() + 16 + 2 * QUARLOCK_HELD_BYTES);
    quarlock_encryptor e;
    ASSERT_EQ(quarlock_encryptor_init(&e, key.data(), 24), QUARLOCK_OK);
    std::size_t w = 0, total = 0;
    ASSERT_EQ(quarlock_encryptor_update(&e, plain.data(), 400, file.data(), &w), QUARLOCK_OK);
    total += w;

    std::unique_ptr<quarlock_encryptor, void (*)(void*)> held(
        static_cast<quarlock_encryptor*>(std::malloc(sizeof e)), std::free);
    quarlock_encryptor* const copy = held.get();
    ASSERT_NE(copy, nullptr);
    std::memcpy(copy, &e, sizeof e);
    bytes scratch(2000, 0xee);
    w = 7;
    EXPECT_EQ(quarlock_encryptor_update(copy, plain.data() + 400, 600, scratch.data(), &w),
              QUARLOCK_ERROR_ARGUMENT);
    EXPECT_EQ(w, 0u);
    for (auto b : scratch) ASSERT_EQ(b, 0xee);
    const bytes zeros(sizeof e, 0);
    EXPECT_EQ(std::memcmp(copy, zeros.data(), sizeof e), 0) << "the refused copy is wiped";
    // Copied again (as a realloc that moves a block copies it), and finished there.
    std::memcpy(copy, &e, sizeof e);
    w = 7;
    EXPECT_EQ(quarlock_encryptor_final(copy, scratch.data(), &w), QUARLOCK_ERROR_ARGUMENT);
    EXPECT_EQ(w, 0u);
    for (auto b : scratch) ASSERT_EQ(b, 0xee);
    held.reset();

    ASSERT_EQ(quarlock_encryptor_update(&e, plain.data() + 400, 600, file.data() + total, &w),
              QUARLOCK_OK);
    total += w;
    ASSERT_EQ(quarlock_encryptor_final(&e, file.data() + total, &w), QUARLOCK_OK);
    total += w;
    ASSERT_EQ(total, plain.size() + 16);
    bytes back(plain.size());
    ASSERT_EQ(quarlock_decrypt_buffer(key.data(), 24, file.data(), total, back.data()), QUARLOCK_OK);
    EXPECT_TRUE(same_bytes(back, plain));
}

// The C++ interface's IV helper draws from the system, like the C calls: IVs differ, and the file
// encrypt_buffer makes with one decrypts.
TEST(cpp_api, generate_iv_fills_sixteen_fresh_bytes) {
    std::uint8_t a[18], b[18];
    std::memset(a, 0x5c, sizeof a);
    std::memset(b, 0x5c, sizeof b);
    ASSERT_EQ(generate_iv(a + 1), format_ok);
    ASSERT_EQ(generate_iv(b + 1), format_ok);
    EXPECT_EQ(a[0], 0x5c);
    EXPECT_EQ(a[17], 0x5c);
    EXPECT_NE(std::memcmp(a + 1, b + 1, 16), 0);
}

// Without working memory the format says so with a result of its own, before reading or
// writing anything (it used to report a read failure).
TEST(cpp_api, no_working_memory_is_its_own_result) {
#if defined(QUARLOCK_OWN_OPERATOR_NEW)
    GTEST_SKIP() << "the sanitizer's operator new cannot be made to fail here";
#endif
    const bytes key(16, 2);
    cipher_context enc, dec;
    expand_encrypt_key(key.data(), 16, enc);
    expand_decrypt_key(key.data(), 16, dec);
    int reads = 0, writes = 0;
    const byte_source source{[](void* c, std::uint8_t*, std::size_t) -> std::ptrdiff_t {
                                 ++*static_cast<int*>(c);
                                 return 0;
                             },
                             &reads, unknown_length, nullptr};
    const byte_sink sink{[](void* c, const std::uint8_t*, std::size_t) {
                             ++*static_cast<int*>(c);
                             return true;
                         },
                         &writes, nullptr};
    const std::uint8_t iv[16] = {};
    refuse_allocations = true;
    const int encrypted = encrypt_channel(source, sink, iv, enc);
    const int decrypted = decrypt_channel(source, sink, dec);
    refuse_allocations = false;
    EXPECT_EQ(encrypted, format_no_memory);
    EXPECT_EQ(decrypted, format_no_memory);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(writes, 0);
    // The other results keep their meanings, each its own number.
    const int all[] = {format_ok, format_no_schedule, format_read_failed, format_write_failed,
                       format_input_too_short, format_no_random, format_no_memory};
    for (std::size_t i = 0; i < std::size(all); ++i)
        for (std::size_t j = i + 1; j < std::size(all); ++j) EXPECT_NE(all[i], all[j]);
    EXPECT_EQ(QUARLOCK_ERROR_RANDOM, format_no_random);
}

TEST(c_api, version_words_and_implementation) {
    EXPECT_STREQ(quarlock_version(), (std::to_string(QUARLOCK_VERSION_MAJOR) + "." +
                                      std::to_string(QUARLOCK_VERSION_MINOR) + "." +
                                      std::to_string(QUARLOCK_VERSION_PATCH))
                                         .c_str());
    for (int r : {QUARLOCK_OK, QUARLOCK_ERROR_ARGUMENT, QUARLOCK_ERROR_READ, QUARLOCK_ERROR_WRITE,
                  QUARLOCK_ERROR_TOO_SHORT})
        EXPECT_STRNE(quarlock_strerror(r), quarlock_strerror(12345)) << r;
    EXPECT_STREQ(quarlock_strerror(-2), "unknown result");
    const std::string name = quarlock_implementation_name();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(quarlock_implementation_is_constant_time() == 1, name != "table") << name;
}

}  // namespace
}  // namespace quarlock::test
