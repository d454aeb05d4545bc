// The round count: read from a context's mark by the public functions (rounds_of), and, once
// checked, made a compile-time constant, so that each backend writes its rounds once as a
// template:
//     return with_rounds(rounds, [&](auto n) { return encrypt_n<n.value>(in, out, ctx); });
// Internal linkage and forced inlining: files built with instruction-set flags use it.
#pragma once

#include <type_traits>

#include "quarlock/cipher.hpp"

namespace quarlock {
namespace {  // NOLINT(cert-dcl59-cpp)

// Rounds of a finished schedule, or 0 for a context no schedule has marked.
inline unsigned rounds_of(const cipher_context& ctx) {
    const unsigned info = ctx.round_info[0];
    return info == 160 || info == 192 || info == 224 ? info / 16 : 0;
}

template <unsigned n>
using round_count = std::integral_constant<unsigned, n>;

// Any other count runs nothing: the public functions refuse it before a backend is called.
template <class F>
[[gnu::always_inline]] inline auto with_rounds(unsigned rounds, F&& f)
    -> decltype(f(round_count<10>{})) {
    switch (rounds) {
        case 10: return f(round_count<10>{});
        case 12: return f(round_count<12>{});
        case 14: return f(round_count<14>{});
        default: break;
    }
    if constexpr (!std::is_void_v<decltype(f(round_count<10>{}))>) return {};
}

}  // namespace
}  // namespace quarlock
