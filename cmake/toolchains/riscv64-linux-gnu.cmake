# Cross build for riscv64 with Debian's cross compiler; tests run under qemu-user on a processor
# with the scalar AES extensions Zkne and Zknd.
#
# The kernel, not the processor, says which extensions a hart has. qemu-user 7.2 answers neither
# riscv_hwprobe nor /proc/cpuinfo for the processor it emulates (it passes the host's file
# through), so the emulator's root (-L) is riscv64-machine/: the cross libraries (lib) and the
# /proc/cpuinfo a kernel prints on that processor, which qemu opens in place of the host's.
set(quarlock_triplet riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(quarlock_qemu qemu-riscv64 -cpu rv64,zkne=true,zknd=true
    -L ${CMAKE_CURRENT_LIST_DIR}/riscv64-machine)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
