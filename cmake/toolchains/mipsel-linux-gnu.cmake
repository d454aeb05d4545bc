# Cross build for 32-bit little-endian MIPS (Debian's mipsel, the o32 ABI) with Debian's cross
# compiler; tests run under qemu-user. It has no AES instructions: ct64 runs there.
set(quarlock_triplet mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(quarlock_qemu qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
