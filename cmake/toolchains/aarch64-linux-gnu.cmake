# Cross build for aarch64 with Debian's cross compiler; tests run under qemu-user.
set(quarlock_triplet aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(quarlock_qemu qemu-aarch64 -cpu max)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
