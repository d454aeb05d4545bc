# Cross build for 32-bit ARM with the soft-float ABI (Debian's armel: ARMv5TE, no FPU assumed)
# with Debian's cross compiler; tests run under qemu-user. qemu's "max" processor is an ARMv8 core
# in AArch32 state, with NEON and the AES instructions.
set(quarlock_triplet arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(quarlock_qemu qemu-arm -cpu max)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
