// RISC-V processor features. Only the kernel knows which extensions the harts have: Linux 6.4
// and later answer riscv_hwprobe (its number, layout and bits are Linux's stable ABI, absent from
// older headers, so they are written out here); older kernels print an isa line per hart in
// /proc/cpuinfo. Anything else counts as absent and ct64 runs.
#if QUARLOCK_HAVE_RISCV_HWPROBE
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "riscv/riscv.hpp"

namespace quarlock {

namespace {

#if QUARLOCK_HAVE_RISCV_HWPROBE
struct hwprobe_pair {
    std::int64_t key;
    std::uint64_t value;
};
constexpr long hwprobe_call = 258;
constexpr std::int64_t key_ima_ext_0 = 4;
constexpr std::uint64_t ext_zknd = 1u << 11, ext_zkne = 1u << 12;

// 1 or 0 when the kernel answers, -1 when it does not know the call or the key.
int hwprobe_zkn() {
    hwprobe_pair pair{key_ima_ext_0, 0};
    // One pair, all harts (no processor set), no flags.
    if (syscall(hwprobe_call, &pair, std::size_t{1}, std::size_t{0}, nullptr, 0u) != 0 ||
        pair.key != key_ima_ext_0)
        return -1;
    return (pair.value & (ext_zkne | ext_zknd)) == (ext_zkne | ext_zknd) ? 1 : 0;
}
#endif

// Every hart's isa line must name both: a thread may run on any of them.
bool cpuinfo_has_zkn() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    bool seen = false;
    for (std::string line; std::getline(cpuinfo, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string_view key(line.data(), colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        if (key != "isa") continue;
        std::string_view value(line);
        value.remove_prefix(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (!isa_string_has_zkn(value)) return false;
        seen = true;
    }
    return seen;
}

bool probe_zkn() {
#if QUARLOCK_HAVE_RISCV_HWPROBE
    if (const int answer = hwprobe_zkn(); answer >= 0) return answer == 1;
#endif
    return cpuinfo_has_zkn();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

// The string is the base ("rv64" and single letters) and then multi-letter extensions, each
// after an underscore. The aes64 instructions are RV64's; RV32 has others.
bool isa_string_has_zkn(std::string_view isa) {
    if (isa.size() < 4 || !equal_ignoring_case(isa.substr(0, 4), "rv64")) return false;
    bool zkne = false, zknd = false;
    for (std::size_t start = isa.find('_'); start != std::string_view::npos;) {
        const std::size_t end = isa.find('_', start + 1);
        const std::string_view ext = isa.substr(start + 1, end == std::string_view::npos
                                                                ? std::string_view::npos
                                                                : end - start - 1);
        const bool all = equal_ignoring_case(ext, "zk") || equal_ignoring_case(ext, "zkn");
        zkne = zkne || all || equal_ignoring_case(ext, "zkne");
        zknd = zknd || all || equal_ignoring_case(ext, "zknd");
        start = end;
    }
    return zkne && zknd;
}

bool cpu_has_zkn() {
    static const bool zkn = probe_zkn();
    return zkn;
}

}  // namespace quarlock
