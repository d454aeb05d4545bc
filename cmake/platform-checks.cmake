# Which operating-system calls the I/O layer and the program may use. Each is found by a feature
# test, not by the system's name, and each has a portable POSIX alternative in the code, so the
# program builds wherever POSIX does. QUARLOCK_PLAIN_POSIX builds as if every one were missing:
# CI runs the whole suite that way on Linux so that the portable paths are tested too.
#
# The result is the interface target quarlock_platform, which carries one definition
# QUARLOCK_HAVE_<NAME>=0 or 1 for each feature; code tests them with #if, never #ifdef.
include_guard(GLOBAL)
include(CheckSymbolExists)
include(CheckCXXSourceCompiles)

option(QUARLOCK_PLAIN_POSIX "Build as if no Linux-only call existed (tests the portable paths)" OFF)

add_library(quarlock_platform INTERFACE)

# name: the definition's suffix; header; symbol (a function or a macro that the header defines).
# KEPT: probed in a plain POSIX build too, for what guards a file (its extended attributes and
# flags), which a replaced file would otherwise lose on the system the build runs on.
function(quarlock_platform_feature name header symbol)
    set(var QUARLOCK_HAVE_${name})
    if(QUARLOCK_PLAIN_POSIX AND NOT "${ARGN}" STREQUAL "KEPT")
        set(${var} 0)
    else()
        set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
        check_symbol_exists(${symbol} "${header}" QUARLOCK_FOUND_${name})
        if(QUARLOCK_FOUND_${name})
            set(${var} 1)
        else()
            set(${var} 0)
        endif()
    endif()
    target_compile_definitions(quarlock_platform INTERFACE ${var}=${${var}})
endfunction()

quarlock_platform_feature(O_TMPFILE "fcntl.h" O_TMPFILE)       # unnamed temporaries, linkat(AT_EMPTY_PATH)
quarlock_platform_feature(O_PATH "fcntl.h" O_PATH)             # a directory opened without read permission
quarlock_platform_feature(PROC_SELF_FD "stddef.h" __linux__)   # /proc/self/fd magic links
quarlock_platform_feature(PRCTL "sys/prctl.h" prctl)           # PR_SET_DUMPABLE
quarlock_platform_feature(GETRANDOM "sys/random.h" getrandom)
quarlock_platform_feature(GETENTROPY "unistd.h" getentropy)
quarlock_platform_feature(EVENTFD "sys/eventfd.h" eventfd)
quarlock_platform_feature(SYNC_FILE_RANGE "fcntl.h" sync_file_range)
quarlock_platform_feature(POSIX_FADVISE "fcntl.h" posix_fadvise)
quarlock_platform_feature(SCHED_GETAFFINITY "sched.h" sched_getaffinity)  # the processors a process may use
quarlock_platform_feature(GETAUXVAL "sys/auxv.h" getauxval)
quarlock_platform_feature(ELF_AUX_INFO "sys/auxv.h" elf_aux_info)  # FreeBSD, OpenBSD
# riscv_hwprobe by its number, which is Linux's on every architecture that has the call (headers
# before Linux 6.4 lack it).
quarlock_platform_feature(RISCV_HWPROBE "stddef.h" __linux__)
quarlock_platform_feature(PROCCTL "sys/procctl.h" procctl)         # FreeBSD: PROC_TRACE_CTL
quarlock_platform_feature(PT_DENY_ATTACH "sys/ptrace.h" PT_DENY_ATTACH)  # macOS
quarlock_platform_feature(LINUX_XATTR "sys/xattr.h" fgetxattr KEPT)        # extended attributes, ACLs
quarlock_platform_feature(LINUX_FS_FLAGS "linux/fs.h" FS_IOC_GETFLAGS KEPT)  # chattr flags, project ids

# 32-bit systems: files over 2 GiB and times past 2038 through the 64-bit interfaces (a no-op
# where off_t and time_t are 64 bits already). Every target gets the same definitions, since
# struct stat and off_t pass between the layers and their tests; the public headers use neither.
if(NOT WIN32)
    add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

# 64-bit atomics (the random source's call counter): on 32-bit processors without a 64-bit
# compare-and-swap (ARMv5, MIPS32) GCC calls libatomic for them, which the compiler does not link
# by itself. QUARLOCK_ATOMIC_LIBRARY is then "atomic", for the libraries that use them and for a
# program that links their static archives.
set(QUARLOCK_ATOMIC_LIBRARY "")
set(quarlock_atomic_test [=[
#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> n{0};
int main() { return static_cast<int>(n.fetch_add(1, std::memory_order_relaxed)); }
]=])
check_cxx_source_compiles("${quarlock_atomic_test}" QUARLOCK_ATOMIC64_WITHOUT_LIBATOMIC)
if(NOT QUARLOCK_ATOMIC64_WITHOUT_LIBATOMIC)
    set(CMAKE_REQUIRED_LIBRARIES atomic)
    check_cxx_source_compiles("${quarlock_atomic_test}" QUARLOCK_ATOMIC64_WITH_LIBATOMIC)
    unset(CMAKE_REQUIRED_LIBRARIES)
    if(NOT QUARLOCK_ATOMIC64_WITH_LIBATOMIC)
        message(FATAL_ERROR "64-bit std::atomic does not link, with libatomic or without")
    endif()
    set(QUARLOCK_ATOMIC_LIBRARY atomic)
endif()
