// What the library leaves on its caller's stack: how deep its public functions reach below the
// caller's frame (wipe_context must clear at least that much), and that after wipe_context none
// of the round keys or key bytes they handled is left there. Also which implementation runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/backend.hpp"
#include "quarlock/cipher.hpp"
#include "quarlock/internal/wipe.hpp"
#include "quarlock/io.hpp"
#include "quarlock/quarlock.h"
#include "tests/backend_fixture.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QUARLOCK_STACK_IS_FOREIGN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define QUARLOCK_STACK_IS_FOREIGN 1
#endif
#endif

namespace quarlock::test {
namespace {

// Far deeper than any of the library's functions should go; the test reports it if one does.
constexpr std::size_t probe_bytes = 512 * 1024;
constexpr unsigned char paint = 0xa5;

// The painted area's lowest address, kept outside the frame that paints it.
volatile std::uintptr_t painted_low = 0;

// The address outlives the frame on purpose. NOLINTBEGIN(clang-analyzer-core.StackAddressEscape)
[[gnu::noinline]] void paint_stack() {
    unsigned char area[probe_bytes];
    std::memset(area, paint, sizeof area);
    painted_low = reinterpret_cast<std::uintptr_t>(area);
    __asm__ __volatile__("" : : "r"(area) : "memory");
}
// NOLINTEND(clang-analyzer-core.StackAddressEscape)

// The lowest address at or above the painted area's bottom that a call wrote to.
std::uintptr_t lowest_touched() {
    const auto* p = reinterpret_cast<const volatile unsigned char*>(painted_low);
    std::size_t i = 0;
    while (i < probe_bytes && p[i] == paint) ++i;
    return painted_low + i;
}

// A run of library calls, measured from the frame that makes them: that is the frame a
// consumer's wipe_context call would be made from.
struct measured {
    std::size_t depth;  // bytes below the calling frame that the calls wrote
    bool below_probe;   // the calls wrote at the very bottom of the painted area
};

[[gnu::noinline]] measured measure(const std::function<void()>& calls) {
    volatile unsigned char frame_marker = 0;
    const auto top = reinterpret_cast<std::uintptr_t>(&frame_marker);
    paint_stack();
    calls();
    const std::uintptr_t low = lowest_touched();
    return {top > low ? top - low : 0, low == painted_low};
}

// Finds any of the needles in the painted area.
std::vector<std::string> traces_in_painted_area(
    const std::vector<std::pair<std::string, std::string>>& needles) {
    std::string area(probe_bytes, '\0');
    const auto* p = reinterpret_cast<const volatile unsigned char*>(painted_low);
    for (std::size_t i = 0; i < probe_bytes; ++i) area[i] = static_cast<char>(p[i]);
    std::vector<std::string> found;
    for (const auto& [what, bytes] : needles)
        if (area.find(bytes) != std::string::npos) found.push_back(what);
    return found;
}

struct key_case {
    unsigned bytes;
    std::uint8_t key[32];
};

std::vector<key_case> keys() {
    std::vector<key_case> all;
    for (const unsigned n : {16u, 24u, 32u}) {
        key_case k{n, {}};
        for (unsigned i = 0; i < 32; ++i) k.key[i] = static_cast<std::uint8_t>(0x3c + 7 * i + n);
        all.push_back(k);
    }
    return all;
}

// Every public function that handles a key or a schedule, each in the forms that take different
// code paths (sizes of input, the threaded file path for a large file).
std::vector<std::pair<std::string, std::function<void(const key_case&)>>> public_calls(
    const std::string& scratch) {
    using call = std::function<void(const key_case&)>;
    std::vector<std::pair<std::string, call>> calls;
    calls.emplace_back("expand_encrypt_key", [](const key_case& k) {
        cipher_context c;
        expand_encrypt_key(k.key, k.bytes, c);
        expand_encrypt_key(k.key, k.bytes * 8, c);
        if (k.bytes == 16) expand_encrypt_key_128(k.key, c);
        if (k.bytes == 24) expand_encrypt_key_192(k.key, c);
        if (k.bytes == 32) expand_encrypt_key_256(k.key, c);
        secure_wipe(c);  // the caller's own copy, which a plain memset before return may not clear
    });
    calls.emplace_back("expand_decrypt_key", [](const key_case& k) {
        cipher_context c;
        expand_decrypt_key(k.key, k.bytes, c);
        if (k.bytes == 16) expand_decrypt_key_128(k.key, c);
        if (k.bytes == 24) expand_decrypt_key_192(k.key, c);
        if (k.bytes == 32) expand_decrypt_key_256(k.key, c);
        secure_wipe(c);  // the caller's own copy, which a plain memset before return may not clear
    });
    // The rest run over contexts the caller holds; those are its own to wipe, so they live on
    // the heap here and only the library's own frames are on the stack.
    auto over_contexts =
        [](const std::function<void(const cipher_context&, const cipher_context&)>& body) {
            return [body](const key_case& k) {
                std::vector<cipher_context> c(2);
                expand_encrypt_key(k.key, k.bytes, c[0]);
                expand_decrypt_key(k.key, k.bytes, c[1]);
                body(c[0], c[1]);
                std::memset(c.data(), 0, 2 * sizeof(cipher_context));
            };
        };
    calls.emplace_back("encrypt_block, decrypt_block",
                       over_contexts([](const cipher_context& e, const cipher_context& d) {
                           std::vector<std::uint8_t> b(16, 1);
                           encrypt_block(b.data(), b.data(), e);
                           decrypt_block(b.data(), b.data(), d);
                       }));
    calls.emplace_back(
        "encrypt_cbc, decrypt_cbc",
        over_contexts([](const cipher_context& e, const cipher_context& d) {
            for (const std::size_t blocks : {std::size_t{1}, std::size_t{3}, std::size_t{8},
                                             std::size_t{67}, std::size_t{4096}}) {
                std::vector<std::uint8_t> b(16 * blocks, 2), iv(16, 3);
                encrypt_cbc(b.data(), b.data(), blocks, iv.data(), e);
                decrypt_cbc(b.data(), b.data(), blocks, iv.data(), d);
            }
        }));
    calls.emplace_back(
        "encrypt_buffer, decrypt_buffer",
        over_contexts([](const cipher_context& e, const cipher_context& d) {
            for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{16},
                                        std::size_t{37}, std::size_t{70000}}) {
                std::vector<std::uint8_t> plain(n, 4), file(n + 16), back(n + 1);
                const std::vector<std::uint8_t> iv(16, 5);
                encrypt_buffer(plain.data(), n, iv.data(), file.data(), e);
                decrypt_buffer(file.data(), file.size(), back.data(), d);
            }
        }));
    calls.emplace_back("encrypt_fd, decrypt_fd",
                       over_contexts([scratch](const cipher_context& e, const cipher_context& d) {
                           // Small enough for one thread, and large enough for the pipeline's three.
                           for (const std::size_t n : {std::size_t{100}, std::size_t{6} << 20}) {
                               const std::string plain = scratch + "/plain", enc = scratch + "/enc",
                                                 back = scratch + "/back";
                               {
                                   std::vector<char> data(n, 'p');
                                   FILE* f = std::fopen(plain.c_str(), "wb");
                                   std::fwrite(data.data(), 1, n, f);
                                   std::fclose(f);
                               }
                               const std::vector<std::uint8_t> iv(16, 6);
                               int in = open(plain.c_str(), O_RDONLY),
                                   out = open(enc.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                               encrypt_fd(in, out, iv.data(), e);
                               close(in);
                               close(out);
                               in = open(enc.c_str(), O_RDONLY);
                               out = open(back.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                               decrypt_fd(in, out, d);
                               close(in);
                               close(out);
                           }
                       }));
    return calls;
}

// The C calls, incremental and in memory, their refusals included; each clears below itself.
void c_calls(const key_case& k) {
    std::vector<std::uint8_t> plain(5000, 7), file(5000 + 16 + 2 * QUARLOCK_HELD_BYTES),
        back(5000 + 2 * QUARLOCK_HELD_BYTES);
    quarlock_encrypt_buffer(k.key, k.bytes, plain.data(), 37, file.data());
    quarlock_decrypt_buffer(k.key, k.bytes, file.data(), 53, back.data());
    std::vector<quarlock_encryptor> e(2);
    std::vector<quarlock_decryptor> d(1);
    std::size_t w = 0, n = 0;
    quarlock_encryptor_init(e.data(), k.key, k.bytes);
    for (std::size_t at = 0; at < plain.size(); at += 1000, n += w)
        quarlock_encryptor_update(e.data(), plain.data() + at, 1000, file.data() + n, &w);
    e[1] = e[0];
    quarlock_encryptor_update(e.data() + 1, plain.data(), 10, back.data(), &w);  // refused: a copy
    quarlock_encryptor_final(e.data(), file.data() + n, &w);
    n += w;
    quarlock_decryptor_init(d.data(), k.key, k.bytes);
    quarlock_decryptor_update(d.data(), file.data(), n, back.data(), &w);
    quarlock_decryptor_abort(d.data());
    quarlock_decryptor_final(d.data(), back.data(), &w);  // refused: closed
    std::memset(e.data(), 0, 2 * sizeof(quarlock_encryptor));
    std::memset(d.data(), 0, sizeof(quarlock_decryptor));
}

// Round keys of both schedules and the key itself, as they would lie in memory.
std::vector<std::pair<std::string, std::string>> traces_of(const key_case& k) {
    std::vector<std::pair<std::string, std::string>> t = {
        {"key", std::string(reinterpret_cast<const char*>(k.key), k.bytes)}};
    cipher_context e, d;
    expand_encrypt_key(k.key, k.bytes, e);
    expand_decrypt_key(k.key, k.bytes, d);
    const unsigned words = 4 * (e.round_info[0] / 16 + 1);
    for (unsigned w = 0; w < words; w += 4) {
        t.emplace_back("encryption round key " + std::to_string(w / 4),
                       std::string(reinterpret_cast<const char*>(e.round_keys + w), 16));
        t.emplace_back("decryption round key " + std::to_string(w / 4),
                       std::string(reinterpret_cast<const char*>(d.round_keys + w), 16));
    }
    secure_wipe(e);
    secure_wipe(d);
    return t;
}

class library_traces : public backend_test {
protected:
    void SetUp() override {
        backend_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string templ = "/tmp/quarlock-traces-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        scratch = templ;
    }
    void TearDown() override {
        if (!scratch.empty()) {
            for (const char* name : {"/plain", "/enc", "/back"}) unlink((scratch + name).c_str());
            rmdir(scratch.c_str());
        }
        backend_test::TearDown();
    }
    std::string scratch;
};

// The clear in wipe_context must reach as deep as the deepest public function.
TEST_P(library_traces, no_public_function_reaches_deeper_than_wipe_context_clears) {
#if defined(QUARLOCK_STACK_IS_FOREIGN)
    GTEST_SKIP() << "a sanitizer moves locals off the stack";
#else
    std::size_t deepest = 0;
    std::string which;
    for (const key_case& k : keys())
        for (const auto& [name, call] : public_calls(scratch)) {
            // clang before 16 cannot capture a structured binding itself.
            const measured m = measure([&, &call = call] { call(k); });
            EXPECT_FALSE(m.below_probe)
                << name << " reaches below the probed " << probe_bytes << " bytes";
            if (m.depth > deepest) {
                deepest = m.depth;
                which = name + " (" + std::to_string(8 * k.bytes) + "-bit key)";
            }
        }
    std::printf("deepest stack reach under %s: %zu bytes, by %s; wipe_context clears %zu\n",
                GetParam()->name, deepest, which.c_str(), library_stack_depth);
    EXPECT_LE(deepest, library_stack_depth) << which;
    // The C calls clear this much below themselves.
    EXPECT_LE(deepest, c_call_stack_depth) << which;
#endif
}

// After wipe_context, called from the frame that made the calls, no round key or key byte is
// left in the stack below it.
TEST_P(library_traces, wipe_context_leaves_no_round_key_below_the_caller) {
#if defined(QUARLOCK_STACK_IS_FOREIGN)
    GTEST_SKIP() << "a sanitizer moves locals off the stack";
#else
    for (const key_case& k : keys()) {
        const auto traces = traces_of(k);
        for (const auto& [name, call] : public_calls(scratch)) {
            SCOPED_TRACE(name + ", " + std::to_string(8 * k.bytes) + "-bit key");
            measure([&, &call = call] {
                call(k);
                std::vector<cipher_context> spare(1);
                wipe_context(spare[0]);
            });
            const std::vector<std::string> found = traces_in_painted_area(traces);
            std::string list;
            for (const std::string& f : found) list += " " + f + ";";
            EXPECT_TRUE(found.empty()) << "left on the stack:" << list;
        }
    }
#endif
}

// The C calls clear below themselves (as deep as the test above holds every function's reach):
// no round key or key byte is left there, with no wipe_context from their caller.
TEST_P(library_traces, the_c_calls_leave_no_round_key_below_the_caller) {
#if defined(QUARLOCK_STACK_IS_FOREIGN)
    GTEST_SKIP() << "a sanitizer moves locals off the stack";
#else
    for (const key_case& k : keys()) {
        SCOPED_TRACE(std::to_string(8 * k.bytes) + "-bit key");
        const auto traces = traces_of(k);
        measure([&] { c_calls(k); });
        const std::vector<std::string> found = traces_in_painted_area(traces);
        std::string list;
        for (const std::string& f : found) list += " " + f + ";";
        EXPECT_TRUE(found.empty()) << "left on the stack:" << list;
    }
#endif
}

QUARLOCK_FOR_EVERY_BACKEND(library_traces);

TEST(implementation, is_the_active_backend_and_says_whether_it_is_constant_time) {
    const backend& before = active_backend();
    for (const backend* b : all_backends()) {
        if (!select_backend(*b)) continue;
        EXPECT_STREQ(implementation_name(), b->name);
        EXPECT_EQ(implementation_is_constant_time(), b->constant_time) << b->name;
    }
    select_backend(before);
    EXPECT_STREQ(implementation_name(), default_backend().name);
    // Only the table implementation indexes memory with secret bytes.
    EXPECT_EQ(implementation_is_constant_time(), std::strcmp(implementation_name(), "table") != 0);
}

}  // namespace
}  // namespace quarlock::test
