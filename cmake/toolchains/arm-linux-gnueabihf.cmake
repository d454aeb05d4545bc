# Cross build for 32-bit ARM with the hard-float ABI (Debian's armhf: ARMv7-A, VFPv3-D16, NEON
# optional) with Debian's cross compiler; tests run under qemu-user. qemu's "max" processor is
# an ARMv8 core in AArch32 state, with NEON and the AES instructions.
set(quarlock_triplet arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(quarlock_qemu qemu-arm -cpu max)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
