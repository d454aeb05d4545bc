# Cross build for 32-bit x86 (Debian's i386) with Debian's cross compiler. This kernel runs 32-bit
# programs, so they run here directly, with no emulator, through Debian's i386 loader and
# libraries (the multiarch packages libc6:i386 and libstdc++6:i386; valgrind also needs
# libc6-dbg:i386). qemu-i386 is no stand-in: its threads spin forever in the pipeline.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The tests that need the real processor (valgrind's constant-time check, preloaded fault
# injection, memory dumps, the file over 4 GiB) run here too.
set(QUARLOCK_TARGET_RUNS_NATIVELY ON)
