# What every cross build with Debian's cross compilers shares, included by the toolchain file of
# each target once it has set quarlock_triplet, CMAKE_SYSTEM_PROCESSOR and quarlock_qemu: the
# triplet's compilers, its libraries and headers from /usr/<triplet> (programs from the build
# machine), and qemu-user as the emulator the tests run under, with that root unless the command
# names its own (-L). An empty quarlock_qemu: the programs run here directly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${quarlock_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${quarlock_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${quarlock_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(quarlock_qemu AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    if(NOT "-L" IN_LIST quarlock_qemu)
        list(APPEND quarlock_qemu -L /usr/${quarlock_triplet})
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${quarlock_qemu})
endif()
