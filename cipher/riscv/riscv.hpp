// The RISC-V scalar crypto backend (Zkne and Zknd, 64-bit): aes64es/aes64esm and
// aes64ds/aes64dsm for the rounds, aes64ks1i and aes64im for the key schedules.
//
// zkn.cpp is built with the Zkne and Zknd flags; see key_schedule.hpp for why what it includes
// has internal linkage.
#pragma once

#include <string_view>

namespace quarlock {

// Whether the kernel reports both Zkne and Zknd: riscv_hwprobe where the kernel has it, else the
// isa lines of /proc/cpuinfo, else no.
bool cpu_has_zkn();

// Whether an ISA string as the kernel prints it ("rv64imafdc_zicsr_zkne_zknd") names both
// extensions, directly or through Zkn or Zk, which include them.
bool isa_string_has_zkn(std::string_view isa);

}  // namespace quarlock
