// The reading of the kernel's ISA strings that decides whether the Zkn backend may run: a wrong
// yes executes an illegal instruction, a wrong no leaves AES to ct64.
#include <gtest/gtest.h>

#include "cipher/riscv/riscv.hpp"

namespace quarlock::test {
namespace {

struct isa_case {
    const char* isa;
    bool zkn;
};

const isa_case isa_cases[] = {
    {"rv64imafdc_zicsr_zifencei_zkne_zknd", true},
    {"rv64imafdc_zknd_zkne", true},
    {"rv64imafdc_zkn", true},            // Zkn includes both
    {"rv64imafdch_zicsr_zk_zkt", true},  // and so does Zk
    {"RV64IMAFDC_ZKNE_ZKND", true},
    {"rv64imafdc_zkne", false},  // encryption alone
    {"rv64imafdc_zknd", false},
    {"rv64imafdc_zknh_zksed", false},  // other crypto extensions
    {"rv64imafdc_zkned_zkndx", false},  // names only begin alike
    {"rv64imafdczkne_zknd", false},     // the first one is not after an underscore
    {"rv32imafdc_zkne_zknd", false},    // RV32 has the aes32 instructions instead
    {"rv64imafdc", false},
    {"", false},
};

TEST(riscv_isa, both_aes_extensions_are_named_or_the_backend_stays_off) {
    for (const isa_case& c : isa_cases) EXPECT_EQ(isa_string_has_zkn(c.isa), c.zkn) << c.isa;
}

}  // namespace
}  // namespace quarlock::test
