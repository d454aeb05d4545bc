# Cross build for 32-bit x86 (Debian's i386) with Debian's cross compiler. This kernel runs 32-bit
# programs, so they run here directly, with no emulator, through Debian's i386 loader and
# libraries (the multiarch packages libc6:i386 and libstdc++6:i386; valgrind also needs
# libc6-dbg:i386). qemu-i386 is no stand-in: its threads spin forever in the pipeline.
set(quarlock_triplet i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(quarlock_qemu "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# The tests that need the real processor (valgrind's constant-time check, preloaded fault
# injection, memory dumps, the file over 4 GiB) run here too.
set(QUARLOCK_TARGET_RUNS_NATIVELY ON)
