// The list of backends: the one place that says which exist, where each is built and which is
// preferred. Everything else reads it: cipher/CMakeLists.txt builds each line's files with its
// flags where its processor family is the target's (and defines QUARLOCK_BUILT_<name>_<family>
// for the lines it builds), the tests and benchmarks run every built backend, and the
// backend_list program prints the table for CI (which backends a processor must run) and for
// the constant-time check.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "backend.hpp"

// One line per backend, in order of preference: widest first, then the portable constant-time
// backend, which runs anywhere. The table backend comes last and is never the default: it runs
// only when selected by name. Columns: name (its record is name_backend), processor family
// ("any" for every one), source files, their instruction-set flags, and the processor features
// those flags need, as Linux's /proc/cpuinfo names them (POWER lists none there: its AT_HWCAP2
// names). x86 is x86-64 and i386 alike; aarch64 and 32-bit ARM (arm) build the same files with
// flags and feature names of their own.
// clang-format off
#define QUARLOCK_BACKENDS(X)                                                                    \
    X(vaes512, x86,     "x86/vaes512.cpp", "-maes -mavx512f -mvaes", "aes avx512f vaes")       \
    X(vaes256, x86,     "x86/vaes256.cpp", "-maes -mavx2 -mvaes",    "aes avx2 vaes")          \
    X(aesni,   x86,     "x86/aesni.cpp",   "-maes",                  "aes")                    \
    X(vperm,   x86,     "x86/vperm.cpp",   "-mssse3",                "ssse3")                  \
    X(armv8,   aarch64, "arm/armv8.cpp",   "-march=armv8-a+crypto",  "aes")                    \
    X(armv8,   arm,     "arm/armv8.cpp",   "-march=armv8-a -mfpu=crypto-neon-fp-armv8", "neon aes") \
    X(neon,    aarch64, "arm/neon.cpp",    "",                       "asimd")                  \
    X(neon,    arm,     "arm/neon.cpp",    "-mfpu=neon",             "neon")                   \
    X(power8,  ppc64le, "power/power8.cpp", "-maltivec -mvsx -mcrypto", "vcrypto")             \
    X(zkn,     riscv64, "riscv/zkn.cpp",   "-march=rv64gc_zkne_zknd", "zkne zknd")             \
    X(ct64,    any,     "ct64/ct64.cpp",   "",                       "")                       \
    X(table,   any,     "table/encrypt.cpp table/decrypt.cpp", "",   "")
// clang-format on

// QUARLOCK_IF_BUILT(name, family)(if_built, otherwise) chooses by whether CMake built that line:
// the test "is QUARLOCK_BUILT_<name>_<family> defined as 1" inside a macro expansion, where #if
// cannot go.
#define QUARLOCK_SECOND(ignored, value, ...) value
#define QUARLOCK_ONE_PLACEHOLDER_1 0,
#define QUARLOCK_IS_ONE(flag) QUARLOCK_IS_ONE_(flag)
#define QUARLOCK_IS_ONE_(value) QUARLOCK_IS_ONE__(QUARLOCK_ONE_PLACEHOLDER_##value)
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is a token or two, not an expression
#define QUARLOCK_IS_ONE__(comma_or_not) QUARLOCK_SECOND(comma_or_not 1, 0, ~)
#define QUARLOCK_CHOOSE(condition) QUARLOCK_CHOOSE_(condition)
#define QUARLOCK_CHOOSE_(condition) QUARLOCK_CHOOSE_##condition
#define QUARLOCK_CHOOSE_1(if_built, otherwise) if_built
#define QUARLOCK_CHOOSE_0(if_built, otherwise) otherwise
#define QUARLOCK_IF_BUILT(name, family) \
    QUARLOCK_CHOOSE(QUARLOCK_IS_ONE(QUARLOCK_BUILT_##name##_##family))

namespace quarlock {

#define QUARLOCK_DECLARE(name, family, ...) \
    QUARLOCK_IF_BUILT(name, family)(extern const backend name##_backend;, )
QUARLOCK_BACKENDS(QUARLOCK_DECLARE)
#undef QUARLOCK_DECLARE

namespace {

#define QUARLOCK_ROW(name, family, files, flags, features) \
    {#name, #family, features, QUARLOCK_IF_BUILT(name, family)(&name##_backend, nullptr)},
constexpr backend_row table[] = {QUARLOCK_BACKENDS(QUARLOCK_ROW)};
#undef QUARLOCK_ROW

// The backends this build has, in the table's order.
constexpr std::size_t built_count = [] {
    std::size_t n = 0;
    for (const backend_row& row : table) n += row.built != nullptr;
    return n;
}();
constexpr std::array<const backend*, built_count> registry = [] {
    std::array<const backend*, built_count> built{};
    std::size_t n = 0;
    for (const backend_row& row : table)
        if (row.built) built[n++] = row.built;
    return built;
}();

constinit std::atomic<const backend*> selected{nullptr};

}  // namespace

const backend& default_backend() {
    static const backend* const first = [] {
        for (const backend* b : registry)
            if (b->constant_time && b->supported()) return b;
        return &ct64_backend;
    }();
    return *first;
}

std::span<const backend* const> all_backends() { return registry; }

std::span<const backend_row> backend_table() { return table; }

const backend& active_backend() {
    const backend* current = selected.load(std::memory_order_acquire);
    if (!current) {
        current = &default_backend();
        selected.store(current, std::memory_order_release);
    }
    return *current;
}

bool select_backend(const backend& chosen) {
    if (!chosen.supported()) return false;
    selected.store(&chosen, std::memory_order_release);
    return true;
}

const backend* find_backend(const char* name) {
    for (const backend* b : registry)
        if (std::strcmp(b->name, name) == 0) return b;
    return nullptr;
}

#if !defined(__x86_64__) && !defined(__i386__) && !defined(__aarch64__) && !defined(__arm__) && \
    !(defined(__powerpc64__) && defined(__LITTLE_ENDIAN__))
// Elsewhere the backends run in general-purpose registers only.
void clear_vector_registers() {}
#endif

}  // namespace quarlock
