# Cross build for little-endian 64-bit POWER with Debian's cross compiler; tests run under
# qemu-user on a POWER8, the architecture's baseline, which has the vector crypto instructions.
set(quarlock_triplet powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(quarlock_qemu qemu-ppc64le -cpu power8)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
