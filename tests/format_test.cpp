// The file format functions against an OpenSSL-built oracle, in memory, over descriptors and over
// sources and sinks that deliver odd pieces or fail; with one thread and as a pipeline.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "io/channel.hpp"
#include "io/pipeline.hpp"
#include "tests/backend_fixture.hpp"
#include "tests/hex.hpp"
#include "tests/openssl_oracle.hpp"
#include "tests/stalled_pipe.hpp"

namespace quarlock {

inline void PrintTo(pipeline_mode mode, std::ostream* os) {
    *os << (mode == pipeline_mode::never    ? "one thread"
            : mode == pipeline_mode::always ? "pipeline"
                                            : "automatic");
}

}  // namespace quarlock

namespace quarlock::test {
namespace {

constexpr std::size_t chunk = detail::chunk_bytes;

bytes random_bytes_of(std::size_t n, std::mt19937_64& rng) {
    bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A source over memory that hands out at most `piece` bytes a read and fails from `fail_at` on;
// a sink that takes `room` bytes and then fails, noting any write tried after its failure.
struct fake_input {
    bytes data;
    std::size_t piece = SIZE_MAX, fail_at = SIZE_MAX, at = 0;
    std::uint64_t hint = unknown_length;
    std::size_t reads = 0;
};

struct fake_output {
    bytes written;
    std::size_t room = SIZE_MAX;
    bool failed = false;
    std::atomic<bool> written_after_failure{false};
};

byte_source source_of(fake_input& in) {
    return {
        [](void* c, std::uint8_t* dst, std::size_t max) -> std::ptrdiff_t {
            auto& f = *static_cast<fake_input*>(c);
            ++f.reads;
            if (f.at >= f.fail_at) return -1;
            const std::size_t n = std::min({max, f.piece, f.data.size() - f.at, f.fail_at - f.at});
            if (n > 0) std::memcpy(dst, f.data.data() + f.at, n);
            f.at += n;
            return static_cast<std::ptrdiff_t>(n);
        },
        &in, in.hint, nullptr};
}

byte_sink sink_of(fake_output& out) {
    return {[](void* c, const std::uint8_t* src, std::size_t n) {
                auto& f = *static_cast<fake_output*>(c);
                if (f.failed) f.written_after_failure = true;
                const std::size_t take = std::min(n, f.room - std::min(f.room, f.written.size()));
                f.written.insert(f.written.end(), src, src + take);
                if (take < n) f.failed = true;
                return take == n;
            },
            &out, nullptr};
}

struct format_run {
    int result;
    bytes output;
};

format_run run_format(bool encrypt, const bytes& key, const bytes& input, const std::uint8_t* iv,
                      pipeline_mode mode = pipeline_mode::automatic, std::size_t piece = SIZE_MAX) {
    cipher_context ctx;
    if (encrypt)
        expand_encrypt_key(key.data(), static_cast<unsigned>(key.size()), ctx);
    else
        expand_decrypt_key(key.data(), static_cast<unsigned>(key.size()), ctx);
    fake_input in{input, piece};
    in.hint = input.size();
    fake_output out;
    const int result = encrypt ? encrypt_channel(source_of(in), sink_of(out), iv, ctx, mode)
                               : decrypt_channel(source_of(in), sink_of(out), ctx, mode);
    return {result, out.written};
}

// 0 to 100, then around one and several chunks, where the held-back block changes hands. Under
// an emulator, where every backend runs a hundred times slower, around one chunk only.
std::vector<std::size_t> interesting_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
#if defined(QUARLOCK_CROSS)
    for (std::size_t base : {chunk})
#else
    for (std::size_t base : {chunk, 2 * chunk, 3 * chunk})
#endif
        for (int delta : {-17, -16, -15, -1, 0, 1, 15, 16, 17, 31, 32, 33})
            lengths.push_back(base + static_cast<std::size_t>(delta));
    lengths.push_back(3 * chunk + 16 * 40 + 7);
    return lengths;
}

class format_test : public backend_test {};

// Every way to run the format, in each direction: its output for one input.
struct format_way {
    const char* name;
    bool encrypt;
    bytes (*run)(const bytes& key, const bytes& input, const std::uint8_t* iv);
};

template <bool encrypt>
bytes through_channel(const bytes& key, const bytes& input, const std::uint8_t* iv) {
    const format_run r = run_format(encrypt, key, input, iv, pipeline_mode::never);
    EXPECT_EQ(r.result, 0);
    return r.output;
}

template <bool encrypt>
bytes through_buffer(const bytes& key, const bytes& input, const std::uint8_t* iv) {
    cipher_context ctx;
    const auto key_len = static_cast<unsigned>(key.size());
    encrypt ? expand_encrypt_key(key.data(), key_len, ctx)
            : expand_decrypt_key(key.data(), key_len, ctx);
    bytes out(encrypt ? input.size() + 16 : input.size() - 16);
    EXPECT_EQ(encrypt ? encrypt_buffer(input.data(), input.size(), iv, out.data(), ctx)
                      : decrypt_buffer(input.data(), input.size(), out.data(), ctx),
              0);
    return out;
}

const format_way format_ways[] = {
    {"encrypt_channel", true, through_channel<true>},
    {"encrypt_buffer", true, through_buffer<true>},
    {"decrypt_channel", false, through_channel<false>},
    {"decrypt_buffer", false, through_buffer<false>},
};

// Each way against the OpenSSL oracle: encryption gives the oracle's file, decryption takes the
// oracle's file back to the plain bytes; every key size, every interesting length.
TEST_P(format_test, every_way_agrees_with_the_openssl_oracle_at_every_length) {
    std::mt19937_64 rng(1);
    for (std::size_t key_len : {16u, 24u, 32u}) {
        const bytes key = random_bytes_of(key_len, rng);
        for (std::size_t n : interesting_lengths()) {
            const bytes plain = random_bytes_of(n, rng), iv = random_bytes_of(16, rng);
            const bytes file = oracle_encrypt(key, iv.data(), plain);
            for (const format_way& way : format_ways) {
                const bytes got = way.run(key, way.encrypt ? plain : file, iv.data());
                ASSERT_TRUE(same_bytes(got, way.encrypt ? file : plain))
                    << way.name << ", key length " << key_len << ", plain length " << n;
            }
        }
    }
}

QUARLOCK_FOR_EVERY_BACKEND(format_test);

// The pipeline gives the same bytes as one thread and the oracle, whatever the piece size.
TEST(format_pipeline, matches_one_thread_and_the_oracle) {
    std::mt19937_64 rng(3);
    const bytes key = random_bytes_of(16, rng), iv = random_bytes_of(16, rng);
    constexpr std::size_t ring = 4;
    const std::size_t sizes[] = {0,
                                 15,
                                 16,
                                 17,
                                 chunk - 1,
                                 chunk,
                                 chunk + 1,
                                 2 * chunk + 17,
                                 ring * chunk - 1,
                                 ring * chunk + 1,
                                 9 * chunk + 12345};
    for (std::size_t n : sizes) {
        const bytes plain = random_bytes_of(n, rng);
        const bytes want = oracle_encrypt(key, iv.data(), plain);
        for (std::size_t piece : {SIZE_MAX, std::size_t{4093}}) {
            SCOPED_TRACE("length " + std::to_string(n) + ", piece " + std::to_string(piece));
            const format_run one =
                run_format(true, key, plain, iv.data(), pipeline_mode::never, piece);
            const format_run many =
                run_format(true, key, plain, iv.data(), pipeline_mode::always, piece);
            ASSERT_EQ(many.result, 0);
            EXPECT_TRUE(same_bytes(one.output, want));
            EXPECT_TRUE(same_bytes(many.output, want));
            const format_run back =
                run_format(false, key, want, nullptr, pipeline_mode::always, piece);
            ASSERT_EQ(back.result, 0);
            EXPECT_TRUE(same_bytes(back.output, plain));
        }
    }
}

// RFC 3962 Appendix B: AES-128 CBC with ciphertext stealing, zero IV, at the partial lengths.
TEST(format_known_answers, rfc3962_partial_lengths_decrypt) {
    const bytes key = from_hex("636869636b656e207465726979616b69");
    const std::string plain_hex =
        "4920776f756c64206c696b65207468652047656e6572616c20476175277320436869636b656e2c20706c656173"
        "652c";
    struct row {
        std::size_t n;
        const char* cipher;
    };
    const row rows[] = {
        {17, "c6353568f2bf8cb4d8a580362da7ff7f97"},
        {31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
        {47,
         "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc9"
         "8"
         "ebf5"},
    };
    for (const row& r : rows) {
        bytes file(16, 0);
        const bytes c = from_hex(r.cipher);
        file.insert(file.end(), c.begin(), c.end());
        const format_run out = run_format(false, key, file, nullptr);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(to_hex(out.output), plain_hex.substr(0, 2 * r.n)) << r.n;
    }
}

TEST(format_edges, short_encrypted_inputs_and_a_wrong_key) {
    const bytes key(16, 7);
    struct row {
        std::size_t in;
        int result;
        std::size_t out;
    };
    for (const row& r :
         {row{0, format_input_too_short, 0}, row{1, format_input_too_short, 0},
          row{15, format_input_too_short, 0}, row{16, 0, 0}, row{17, 0, 1}, row{32, 0, 16}}) {
        const format_run run = run_format(false, key, bytes(r.in, 1), nullptr);
        EXPECT_EQ(run.result, r.result) << r.in;
        EXPECT_EQ(run.output.size(), r.out) << r.in;
        bytes out(r.out + 1);
        cipher_context ctx;
        expand_decrypt_key(key.data(), 16, ctx);
        EXPECT_EQ(decrypt_buffer(bytes(r.in, 1).data(), r.in, out.data(), ctx), r.result) << r.in;
    }
    // A wrong key decrypts without an error to bytes of the right length.
    const std::uint8_t iv[16] = {9};
    const bytes plain(1000, 5);
    const format_run enc = run_format(true, bytes(32, 1), plain, iv);
    const format_run wrong = run_format(false, bytes(16, 2), enc.output, nullptr);
    EXPECT_EQ(wrong.result, 0);
    EXPECT_EQ(wrong.output.size(), plain.size());
    EXPECT_FALSE(wrong.output == plain);
}

// A length hint of 0 is what files under /proc report whatever they hold: such an input, like one
// of unknown length, is read in full slots, not in slots sized for an empty file.
TEST(format_edges, an_input_whose_size_reads_as_zero_is_read_in_full_slots) {
    cipher_context ctx;
    const bytes key(16, 4);
    expand_encrypt_key(key.data(), 16, ctx);
    const std::uint8_t iv[16] = {};
    for (pipeline_mode mode : {pipeline_mode::never, pipeline_mode::automatic}) {
        fake_input in{bytes(20 * 4096 + 5, 1)};
        in.hint = 0;
        fake_output out;
        EXPECT_EQ(encrypt_channel(source_of(in), sink_of(out), iv, ctx, mode), format_ok);
        EXPECT_EQ(out.written.size(), in.data.size() + 16);
        EXPECT_LE(in.reads, 3u) << "a read per slot, and one that sees the end";
    }
}

// Every entry point refuses a context no schedule has marked, before writing anything.
TEST(format_edges, a_context_without_a_schedule_writes_nothing) {
    const cipher_context none{};
    const std::uint8_t iv[16] = {};
    bytes plain(100, 3), out(200, 0xee);
    EXPECT_EQ(encrypt_buffer(plain.data(), plain.size(), iv, out.data(), none), format_no_schedule);
    EXPECT_EQ(decrypt_buffer(plain.data(), plain.size(), out.data(), none), format_no_schedule);
    for (auto b : out) ASSERT_EQ(b, 0xee);
    for (pipeline_mode mode : {pipeline_mode::never, pipeline_mode::always}) {
        fake_input in{plain};
        fake_output sink;
        EXPECT_EQ(encrypt_channel(source_of(in), sink_of(sink), iv, none, mode),
                  format_no_schedule);
        EXPECT_EQ(decrypt_channel(source_of(in), sink_of(sink), none, mode), format_no_schedule);
        EXPECT_TRUE(sink.written.empty());
        EXPECT_EQ(in.at, 0u);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], plain.data(), plain.size()), 100);
    close(fds[1]);
    int sink[2];
    ASSERT_EQ(pipe(sink), 0);
    EXPECT_EQ(encrypt_fd(fds[0], sink[1], iv, none), format_no_schedule);
    close(sink[1]);
    char c;
    EXPECT_EQ(read(sink[0], &c, 1), 0);
    close(fds[0]);
    close(sink[0]);
}

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

class failing_format_test : public ::testing::TestWithParam<pipeline_mode> {
protected:
    void SetUp() override {
        const bytes key(32, 9);
        expand_encrypt_key(key.data(), 32, enc);
        expand_decrypt_key(key.data(), 32, dec);
        // One pipeline first, so that threads a runtime starts on first use (ThreadSanitizer's)
        // are counted in the baseline.
        fake_input warm{bytes(100)};
        fake_output sink;
        encrypt_channel(source_of(warm), sink_of(sink), iv, enc, pipeline_mode::always);
        threads_before = thread_count();
    }
    // At most as many: an emulator may end threads of its own meanwhile. A joined thread may
    // still be listed for a moment while the kernel (or an emulator) finishes it.
    void TearDown() override {
        for (int i = 0; i < 200 && thread_count() > threads_before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_LE(thread_count(), threads_before) << "a thread was left running";
    }
    cipher_context enc, dec;
    std::size_t threads_before = 0;
    const std::uint8_t iv[16] = {1, 2, 3};
};

TEST_P(failing_format_test, a_read_error_is_reported_not_taken_for_the_end) {
    std::mt19937_64 rng(5);
    const bytes plain = random_bytes_of(6 * chunk, rng);
    const bytes whole = oracle_encrypt(bytes(32, 9), iv, plain);
    for (std::size_t fail_at :
         {std::size_t{0}, std::size_t{10}, std::size_t{40}, chunk + 100, 5 * chunk}) {
        fake_input in{plain};
        in.fail_at = fail_at;
        fake_output out;
        EXPECT_EQ(encrypt_channel(source_of(in), sink_of(out), iv, enc, GetParam()),
                  format_read_failed)
            << fail_at;
        EXPECT_TRUE(std::equal(out.written.begin(), out.written.end(), whole.begin())) << fail_at;
        fake_input again{whole};
        again.fail_at = fail_at;
        fake_output back;
        EXPECT_EQ(decrypt_channel(source_of(again), sink_of(back), dec, GetParam()),
                  format_read_failed)
            << fail_at;
        EXPECT_TRUE(std::equal(back.written.begin(), back.written.end(), plain.begin())) << fail_at;
    }
}

TEST_P(failing_format_test, a_write_failure_stops_the_run_with_a_correct_prefix) {
    std::mt19937_64 rng(6);
    const bytes plain = random_bytes_of(6 * chunk + 100, rng);
    const bytes whole = oracle_encrypt(bytes(32, 9), iv, plain);
    for (std::size_t room : {std::size_t{0}, std::size_t{10}, std::size_t{16}, std::size_t{17},
                             chunk + 3, 5 * chunk + 115}) {
        fake_input in{plain};
        fake_output out;
        out.room = room;
        EXPECT_EQ(encrypt_channel(source_of(in), sink_of(out), iv, enc, GetParam()),
                  format_write_failed)
            << room;
        ASSERT_EQ(out.written.size(), room);
        EXPECT_TRUE(std::equal(out.written.begin(), out.written.end(), whole.begin())) << room;
        EXPECT_FALSE(out.written_after_failure) << room;

        fake_input back_in{whole};
        fake_output back;
        back.room = room;
        EXPECT_EQ(decrypt_channel(source_of(back_in), sink_of(back), dec, GetParam()),
                  format_write_failed)
            << room;
        EXPECT_TRUE(std::equal(back.written.begin(), back.written.end(), plain.begin())) << room;
        EXPECT_FALSE(back.written_after_failure) << room;
    }
}

TEST_P(failing_format_test, a_read_and_a_write_failure_at_once_end_with_one_of_them) {
    const bytes plain(8 * chunk, 4);
    for (std::size_t at : {std::size_t{100}, 3 * chunk, 6 * chunk}) {
        fake_input in{plain};
        in.fail_at = at;
        in.piece = 1000;
        fake_output out;
        out.room = at;
        const int r = encrypt_channel(source_of(in), sink_of(out), iv, enc, GetParam());
        EXPECT_TRUE(r == format_read_failed || r == format_write_failed) << r;
        EXPECT_FALSE(out.written_after_failure);
    }
}

INSTANTIATE_TEST_SUITE_P(, failing_format_test,
                         ::testing::Values(pipeline_mode::never, pipeline_mode::always),
                         [](const auto& info) {
                             return std::string(info.param == pipeline_mode::never ? "one_thread"
                                                                                   : "pipeline");
                         });

// Over real descriptors: a pipe whose writer delivers odd-sized pieces, into a regular file.
TEST(format_descriptors, a_pipe_in_odd_pieces_round_trips_through_a_file) {
    std::mt19937_64 rng(7);
    const bytes key = random_bytes_of(24, rng), iv = random_bytes_of(16, rng);
    const bytes plain = random_bytes_of(5 * chunk + 333, rng);
    cipher_context enc, dec;
    expand_encrypt_key(key.data(), 24, enc);
    expand_decrypt_key(key.data(), 24, dec);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread feeder([&] {
        std::size_t at = 0, piece = 1;
        while (at < plain.size()) {
            const std::size_t n = std::min(piece, plain.size() - at);
            if (write(fds[1], plain.data() + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
            piece = piece * 3 % 65521 + 1;
        }
        close(fds[1]);
    });
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int out = fileno(file);
    EXPECT_EQ(encrypt_fd(fds[0], out, iv.data(), enc), 0);
    feeder.join();
    close(fds[0]);
    const bytes want = oracle_encrypt(key, iv.data(), plain);
    ASSERT_EQ(lseek(out, 0, SEEK_CUR), static_cast<off_t>(want.size()));
    bytes got(want.size());
    ASSERT_EQ(pread(out, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(same_bytes(got, want));

    FILE* back = std::tmpfile();
    lseek(out, 0, SEEK_SET);
    EXPECT_EQ(decrypt_fd(out, fileno(back), dec), 0);
    bytes plain_back(plain.size());
    ASSERT_EQ(pread(fileno(back), plain_back.data(), plain_back.size(), 0),
              static_cast<ssize_t>(plain.size()));
    EXPECT_TRUE(same_bytes(plain_back, plain));
    std::fclose(back);
    std::fclose(file);
}

// A write failure ends the pipeline at once although the input is a pipe that delivers nothing
// more and stays open: the reader's wait is stopped, not sat out.
TEST(format_descriptors, a_failure_stops_a_reader_waiting_on_a_stalled_pipe) {
    cipher_context enc;
    const bytes key(16, 3);
    expand_encrypt_key(key.data(), 16, enc);
    const stalled_pipe input(2 * chunk + 1000);
    ASSERT_GE(input.read_end(), 0);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::uint8_t iv[16] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(encrypt_fd(input.read_end(), full, iv, enc), format_write_failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(full);
}

// Decrypting into a sink whose writes copy nothing (a character device that is not a terminal),
// a writer thread could only add hand-offs: the run keeps to the calling thread, here while it
// waits on a pipe whose length it cannot know.
TEST(format_descriptors, decryption_into_a_free_sink_starts_no_thread) {
    std::mt19937_64 rng(8);
    const bytes key = random_bytes_of(16, rng), iv = random_bytes_of(16, rng);
    const bytes plain = random_bytes_of(6 * chunk + 5, rng);
    const bytes whole = oracle_encrypt(key, iv.data(), plain);
    cipher_context dec;
    expand_decrypt_key(key.data(), 16, dec);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<std::size_t> threads_during{0};
    std::thread feeder([&] {
        const std::size_t half = whole.size() / 2;
        bool fed = write(fds[1], whole.data(), half) == static_cast<ssize_t>(half);
        // Once the run has taken all there was, it waits on the pipe with any thread it starts
        // already started.
        for (int i = 0; fed && i < 2000; ++i) {
            int queued = 0;
            if (ioctl(fds[1], FIONREAD, &queued) == 0 && queued == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        threads_during = thread_count();
        fed = fed && write(fds[1], whole.data() + half, whole.size() - half) ==
                         static_cast<ssize_t>(whole.size() - half);
        close(fds[1]);
    });
    // The feeder is running (and any thread a runtime starts with the first one).
    const std::size_t threads_before = thread_count();
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_EQ(decrypt_fd(fds[0], null, dec), 0);
    feeder.join();
    close(fds[0]);
    close(null);
    EXPECT_EQ(threads_during.load(), threads_before);
}

// A file in memory read at offsets, as the two threads of a planned decryption read it; it
// fails at and beyond fail_at, and may hold bytes beyond the length the run was given (a file
// that grew).
struct positional_input {
    bytes data;
    std::size_t fail_at = SIZE_MAX;
};

io_detail::positional_source positional_of(positional_input& in, std::uint64_t length) {
    return {
        [](void* c, std::uint8_t* dst, std::size_t max, std::uint64_t offset) -> std::ptrdiff_t {
            auto& f = *static_cast<positional_input*>(c);
            if (offset + max > f.fail_at) return -1;
            if (offset >= f.data.size()) return 0;
            const std::size_t n =
                std::min<std::size_t>(max, f.data.size() - static_cast<std::size_t>(offset));
            std::memcpy(dst, f.data.data() + offset, n);
            return static_cast<std::ptrdiff_t>(n);
        },
        &in, length};
}

constexpr std::size_t planned_slot = io_detail::large_slot_bytes;

// Two threads read and decipher every other slot at its own offset; around every slot boundary,
// where the last slot may have to take a block from the one before for its stolen tail, and
// past the ring's eight slots, the output is the oracle's plain text, in order.
TEST(format_planned, two_readers_agree_with_the_oracle_around_every_slot_boundary) {
    std::mt19937_64 rng(21);
    const bytes key = random_bytes_of(16, rng), iv = random_bytes_of(16, rng);
    cipher_context dec;
    expand_decrypt_key(key.data(), 16, dec);
    std::vector<std::size_t> lengths{16, 17, 31, 32, 33, 1000};
    for (std::size_t slots : {1, 2, 9})
        for (int delta : {-33, -17, -16, -15, -1, 0, 1, 2, 15, 16, 17, 31, 32, 33})
            lengths.push_back(slots * planned_slot + static_cast<std::size_t>(delta));
    for (std::size_t n : lengths) {
        const bytes plain = random_bytes_of(n, rng);
        positional_input in{oracle_encrypt(key, iv.data(), plain)};
        fake_output out;
        const io_detail::attempt a =
            io_detail::run_planned_decryption(positional_of(in, in.data.size()), sink_of(out), dec);
        ASSERT_EQ(a.how, io_detail::attempt::outcome::ran) << n;
        EXPECT_EQ(a.result, format_ok) << n;
        EXPECT_TRUE(out.written == plain) << n;
    }
    // The short forms are not planned: they are left to the one-thread run, with nothing read.
    positional_input tiny{bytes(31, 1)};
    tiny.fail_at = 0;
    fake_output none;
    EXPECT_EQ(io_detail::run_planned_decryption(positional_of(tiny, 31), sink_of(none), dec).how,
              io_detail::attempt::outcome::not_started);
}

// A read failure in the calling thread's slots or the helper's, before and after the ring wraps,
// or an input whose length is not the one planned, ends the run as a read failure; what was
// written is the plain text's start, in order, and nothing of the failed slot or after it.
TEST(format_planned, a_failed_read_in_either_reader_stops_with_a_correct_prefix) {
    std::mt19937_64 rng(22);
    const bytes key = random_bytes_of(32, rng), iv = random_bytes_of(16, rng);
    cipher_context dec;
    expand_decrypt_key(key.data(), 32, dec);
    const bytes plain = random_bytes_of(10 * planned_slot + 7, rng);
    const bytes whole = oracle_encrypt(key, iv.data(), plain);
    struct row {
        std::string what;
        std::size_t fail_at;  // the first offset whose read fails
        std::size_t length;   // the input's true length; the run is told whole.size()
        std::size_t written_at_most;
    };
    std::vector<row> rows;
    // The last slot (10) is short: it takes a block from slot 9 for its stolen tail.
    for (std::size_t slot : {0, 1, 3, 8, 9, 10})
        rows.push_back({"fails in slot " + std::to_string(slot),
                        std::min(slot * planned_slot + 100, whole.size() - 1), whole.size(),
                        slot * planned_slot});
    // A file that grew or shrank: any prefix.
    rows.push_back({"grown", SIZE_MAX, whole.size() + 1, SIZE_MAX});
    rows.push_back({"shrunk", SIZE_MAX, whole.size() - 1, SIZE_MAX});
    for (const row& r : rows) {
        positional_input in{whole, r.fail_at};
        in.data.resize(r.length);
        fake_output out;
        EXPECT_EQ(
            io_detail::run_planned_decryption(positional_of(in, whole.size()), sink_of(out), dec)
                .result,
            format_read_failed)
            << r.what;
        EXPECT_LE(out.written.size(), r.written_at_most) << r.what;
        EXPECT_TRUE(std::equal(out.written.begin(), out.written.end(), plain.begin())) << r.what;
    }
}

// A write failure ends the run at once: the prefix before it and no write after it.
TEST(format_planned, a_write_failure_stops_both_readers_with_a_correct_prefix) {
    std::mt19937_64 rng(23);
    const bytes key = random_bytes_of(16, rng), iv = random_bytes_of(16, rng);
    cipher_context dec;
    expand_decrypt_key(key.data(), 16, dec);
    const bytes plain = random_bytes_of(12 * planned_slot + 40, rng);
    positional_input in{oracle_encrypt(key, iv.data(), plain)};
    for (std::size_t room : {std::size_t{0}, std::size_t{5}, planned_slot + 1, 9 * planned_slot + 3,
                             plain.size() - 1}) {
        fake_output out;
        out.room = room;
        EXPECT_EQ(
            io_detail::run_planned_decryption(positional_of(in, in.data.size()), sink_of(out), dec)
                .result,
            format_write_failed)
            << room;
        ASSERT_EQ(out.written.size(), room);
        EXPECT_TRUE(std::equal(out.written.begin(), out.written.end(), plain.begin())) << room;
        EXPECT_FALSE(out.written_after_failure) << room;
    }
}

// A regular file into /dev/null: the run reads at offsets from where the input stands and leaves
// it at its end, as a run that reads in turn does.
TEST(format_descriptors, a_regular_file_into_a_free_sink_is_read_to_its_end) {
    std::mt19937_64 rng(24);
    const bytes key = random_bytes_of(16, rng), iv = random_bytes_of(16, rng);
    cipher_context dec;
    expand_decrypt_key(key.data(), 16, dec);
    const bytes whole = oracle_encrypt(key, iv.data(), random_bytes_of(9 * planned_slot + 9, rng));
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    ASSERT_EQ(write(fd, "skip", 4), 4);
    ASSERT_EQ(write(fd, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
    ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_EQ(decrypt_fd(fd, null, dec), format_ok);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(4 + whole.size()));
    close(null);
    std::fclose(file);
}

}  // namespace
}  // namespace quarlock::test
