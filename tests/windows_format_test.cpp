// The file format on Windows against Windows' own AES: in memory and over caller-supplied sources
// and sinks for every backend, and over C runtime descriptors through the I/O layer.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "quarlock/io.hpp"
#include "tests/backend_fixture.hpp"
#include "tests/cng_oracle.hpp"

namespace quarlock::test {
namespace {

std::vector<std::size_t> lengths() {
    std::vector<std::size_t> all;
    for (std::size_t n = 0; n <= 80; ++n) all.push_back(n);
    for (std::size_t n : {255u, 256u, 257u, 4095u, 262143u, 262144u, 262145u, 262159u, 524305u})
        all.push_back(n);
    return all;
}

bytes random_bytes_of(std::size_t n, std::mt19937_64& rng) {
    bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A source that hands out at most `piece` bytes a read, and a sink that collects.
struct memory_input {
    const bytes* data;
    std::size_t piece, at = 0;
};

byte_source source_of(memory_input& in) {
    return {[](void* c, std::uint8_t* dst, std::size_t max) -> std::ptrdiff_t {
                auto& f = *static_cast<memory_input*>(c);
                const std::size_t n = std::min({max, f.piece, f.data->size() - f.at});
                if (n > 0) std::memcpy(dst, f.data->data() + f.at, n);
                f.at += n;
                return static_cast<std::ptrdiff_t>(n);
            },
            &in, unknown_length, nullptr};
}

byte_sink sink_of(bytes& out) {
    return {[](void* c, const std::uint8_t* src, std::size_t n) {
                auto& o = *static_cast<bytes*>(c);
                o.insert(o.end(), src, src + n);
                return true;
            },
            &out, nullptr};
}

class windows_format_test : public backend_test {};

TEST_P(windows_format_test, memory_and_channels_match_windows_aes_at_every_length) {
    std::mt19937_64 rng(20);
    for (const std::size_t key_bytes : {16u, 24u, 32u}) {
        const bytes key = random_bytes_of(key_bytes, rng);
        cipher_context enc, dec;
        ASSERT_EQ(expand_encrypt_key(key.data(), static_cast<unsigned>(key_bytes), enc), 0);
        ASSERT_EQ(expand_decrypt_key(key.data(), static_cast<unsigned>(key_bytes), dec), 0);
        for (const std::size_t n : lengths()) {
            SCOPED_TRACE(std::to_string(key_bytes) + "-byte key, length " + std::to_string(n));
            const bytes plain = random_bytes_of(n, rng), iv = random_bytes_of(16, rng);
            const bytes want = oracle_encrypt(key, iv.data(), plain);
            bytes got(n + 16);
            ASSERT_EQ(encrypt_buffer(plain.data(), n, iv.data(), got.data(), enc), format_ok);
            ASSERT_TRUE(same_bytes(got, want));
            bytes back(n);
            ASSERT_EQ(decrypt_buffer(want.data(), want.size(), back.data(), dec), format_ok);
            ASSERT_TRUE(same_bytes(back, plain));
            // Odd pieces, so that slots end anywhere against the blocks.
            const std::size_t piece = 1 + n % 37;
            memory_input in{&plain, piece};
            bytes streamed;
            ASSERT_EQ(encrypt_channel(source_of(in), sink_of(streamed), iv.data(), enc), format_ok);
            ASSERT_TRUE(same_bytes(streamed, want));
            memory_input file_in{&want, piece};
            bytes decrypted;
            ASSERT_EQ(decrypt_channel(source_of(file_in), sink_of(decrypted), dec), format_ok);
            ASSERT_TRUE(same_bytes(decrypted, plain));
        }
    }
}

QUARLOCK_FOR_EVERY_BACKEND(windows_format_test);

// Through C runtime descriptors of real files, as the program uses them: binary, so that no
// CR or ^Z in the bytes is taken for a line end or the end of the file.
TEST(windows_descriptors, files_round_trip_through_the_io_layer) {
    namespace fs = std::filesystem;
    std::mt19937_64 rng(21);
    const fs::path dir =
        fs::temp_directory_path() / ("quarlock-fd-" + std::to_string(rng() % 1000000));
    fs::create_directories(dir);
    const bytes key = random_bytes_of(32, rng), iv = random_bytes_of(16, rng);
    cipher_context enc, dec;
    expand_encrypt_key(key.data(), 32, enc);
    expand_decrypt_key(key.data(), 32, dec);
    for (const std::size_t n : {0u, 15u, 16u, 17u, 1000u, 262161u, 1048593u}) {
        SCOPED_TRACE(n);
        bytes plain = random_bytes_of(n, rng);
        // Bytes that text mode would change.
        for (std::size_t i = 0; i + 3 < n; i += 97)
            plain[i] = '\r', plain[i + 1] = '\n', plain[i + 2] = 0x1a;
        const auto put = [](const fs::path& p, const bytes& b) {
            const int fd = _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                                  _S_IREAD | _S_IWRITE);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(_write(fd, b.data(), static_cast<unsigned>(b.size())),
                      static_cast<int>(b.size()));
            _close(fd);
        };
        const auto run = [](const fs::path& from, const fs::path& to, auto&& body) {
            const int in = _wopen(from.c_str(), _O_RDONLY | _O_BINARY);
            const int out = _wopen(to.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                                   _S_IREAD | _S_IWRITE);
            const int r = body(in, out);
            _close(in);
            _close(out);
            return r;
        };
        put(dir / "plain", plain);
        ASSERT_EQ(run(dir / "plain", dir / "enc",
                      [&](int in, int out) { return encrypt_fd(in, out, iv.data(), enc); }),
                  format_ok);
        std::ifstream e(dir / "enc", std::ios::binary);
        const bytes file{std::istreambuf_iterator<char>(e), {}};
        e.close();
        EXPECT_TRUE(same_bytes(file, oracle_encrypt(key, iv.data(), plain)));
        ASSERT_EQ(run(dir / "enc", dir / "back",
                      [&](int in, int out) { return decrypt_fd(in, out, dec); }),
                  format_ok);
        std::ifstream b(dir / "back", std::ios::binary);
        EXPECT_TRUE(same_bytes(bytes(std::istreambuf_iterator<char>(b), {}), plain));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quarlock::test
