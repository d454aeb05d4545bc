# Cross build for 64-bit little-endian MIPS (Debian's mips64el, the n64 ABI) with Debian's cross
# compiler; tests run under qemu-user. It has no AES instructions: ct64 runs there.
set(quarlock_triplet mips64el-linux-gnuabi64)
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(quarlock_qemu qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
