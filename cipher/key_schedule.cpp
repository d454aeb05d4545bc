// The table backend's key schedules: SubWord and InvMixColumns through the lookup tables, which
// the key indexes. The reference the other backends' schedules are checked against.
#include "key_schedule.hpp"
#include "table/table.hpp"

namespace quarlock {
namespace {

struct table_primitives {
    static std::uint32_t sub_word(std::uint32_t t) { return quarlock::sub_word(t); }
    static std::uint32_t sub_rot_word(std::uint32_t t) { return quarlock::sub_rot_word(t); }
    static std::uint32_t inv_mix(std::uint32_t t) { return inv_mix_word(t); }
};

}  // namespace

void expand_encrypt_key_table(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_encrypt<table_primitives>(key, key_bytes, ctx);
}

void expand_decrypt_key_table(const std::uint8_t* key, unsigned key_bytes, cipher_context& ctx) {
    schedule::expand_decrypt<table_primitives>(key, key_bytes, ctx);
}

}  // namespace quarlock
