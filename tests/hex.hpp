// Hex helpers for tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarlock::test {

using bytes = std::vector<std::uint8_t>;

inline bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

// The bytes of a vector or a string, for same_bytes.
template <class Range>
std::span<const std::uint8_t> byte_view(const Range& r) {
    return {reinterpret_cast<const std::uint8_t*>(r.data()), r.size()};
}

// For EXPECT_TRUE(same_bytes(got, want)) on byte vectors and strings: on a difference it says
// the lengths, where the first difference is, and the bytes around it in both, where == says
// nothing and EXPECT_EQ prints both whole.
template <class Got, class Want>
::testing::AssertionResult same_bytes(const Got& got_range, const Want& want_range) {
    const auto got = byte_view(got_range), want = byte_view(want_range);
    const std::size_t common = std::min(got.size(), want.size());
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + common, want.begin()).first - got.begin());
    if (at == common && got.size() == want.size()) return ::testing::AssertionSuccess();
    const std::size_t from = at < 8 ? 0 : at - 8;
    auto around = [&](std::span<const std::uint8_t> v) {
        if (from >= v.size()) return std::string("(ends before)");
        return to_hex(v.data() + from, std::min<std::size_t>(24, v.size() - from));
    };
    return ::testing::AssertionFailure()
           << got.size() << " bytes, expected " << want.size() << "; first difference at byte "
           << at << "\n  got      from byte " << from << ": " << around(got)
           << "\n  expected from byte " << from << ": " << around(want);
}

}  // namespace quarlock::test
