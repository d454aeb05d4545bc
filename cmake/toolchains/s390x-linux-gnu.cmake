# Cross build for s390x with Debian's cross compiler; tests run under qemu-user.
set(quarlock_triplet s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(quarlock_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
