// The vector-permute backend for x86-64 processors without AES-NI: AES with byte shuffles
// (PSHUFB) over 4-bit indices, after Hamburg, "Accelerating AES with Vector Permute
// Instructions" (CHES 2009); the field arithmetic is in vperm_tables.hpp, the cipher in
// vperm_cipher.hpp. No memory address and no branch depends on the key or the data, key
// schedules included. Built with -mssse3.
#include <tmmintrin.h>

#include "backend.hpp"
#include "vperm_cipher.hpp"
#include "x86/x86.hpp"

namespace quarlock {
namespace {

struct ssse3 {
    using reg = __m128i;
    static reg load(const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static void store(std::uint8_t* p, reg v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    // Opaque to the optimiser: it would otherwise turn shuffles by constant indices into
    // permutations and spread them over the exclusive ors they follow, doubling them.
    static reg table(const vperm::table16& t) {
        reg r = load(t.v);
        __asm__("" : "+x"(r));
        return r;
    }
    static reg shuffle(reg t, reg index) { return _mm_shuffle_epi8(t, index); }
    static reg xor_(reg a, reg b) { return _mm_xor_si128(a, b); }
    static reg low_nibbles(reg x) { return _mm_and_si128(x, _mm_set1_epi8(0x0f)); }
    // The 16-bit shift moves no bits across bytes once the mask clears what came from the byte
    // above.
    static reg high_nibbles(reg x) {
        return _mm_and_si128(_mm_srli_epi16(x, 4), _mm_set1_epi8(0x0f));
    }
    static reg broadcast_byte(std::uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
    static reg broadcast_word(std::uint32_t t) { return _mm_set1_epi32(static_cast<int>(t)); }
    static std::uint32_t first_word(reg x) {
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
    }
};

using vperm_functions = vperm::functions<ssse3>;

}  // namespace

extern const backend vperm_backend = {
    "vperm",
    true,
    cpu_has_ssse3,
    vperm_functions::encrypt_block,
    vperm_functions::decrypt_block,
    vperm_functions::encrypt_cbc,
    vperm_functions::decrypt_cbc,
    vperm_functions::expand_encrypt_key,
    vperm_functions::expand_decrypt_key,
};

}  // namespace quarlock
