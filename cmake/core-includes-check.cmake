# Proves the cipher library portable: its sources and headers include only the C++ standard
# library, the C headers it needs for sizes and memory, the compilers' intrinsics and its own
# files. Every call to the operating system belongs to the I/O layer (io/). A few files are the
# exceptions, each the library's one door to the system for what only the system knows:
# system_random.cpp (randomness for the C interface's IVs) and the cpu.cpp of the arm, power and
# riscv families (which processor features the kernel reports).
# Run as cmake -DSOURCE_DIR=<tree> -P core-includes-check.cmake.
cmake_minimum_required(VERSION 3.25)
set(allowed_system
    stddef.h stdint.h string.h
    immintrin.h wmmintrin.h emmintrin.h tmmintrin.h cpuid.h arm_neon.h arm_acle.h altivec.h)
# Standard headers that would bring threads into the library.
set(forbidden_standard thread mutex shared_mutex condition_variable future semaphore latch barrier
    stop_token)
set(exceptions system_random.cpp arm/cpu.cpp power/cpu.cpp riscv/cpu.cpp)

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/cipher
    ${SOURCE_DIR}/cipher/*.cpp ${SOURCE_DIR}/cipher/*.hpp ${SOURCE_DIR}/cipher/*.h)
set(problems "")
set(checked 0)
foreach(file IN LISTS files)
    if(file IN_LIST exceptions)
        continue()
    endif()
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${SOURCE_DIR}/cipher/${file} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
        if(line MATCHES "<([^>]+)>")
            set(name ${CMAKE_MATCH_1})
            if(name MATCHES "\\.h$")
                if(NOT name IN_LIST allowed_system)
                    list(APPEND problems "cipher/${file}: <${name}>")
                endif()
            elseif(name IN_LIST forbidden_standard OR name MATCHES "/")
                list(APPEND problems "cipher/${file}: <${name}>")
            endif()
        elseif(line MATCHES "\"([^\"]+)\"")
            # Its own files only: beside the including file, in cipher/, or in cipher/include or
            # cipher/internal.
            set(name ${CMAKE_MATCH_1})
            get_filename_component(here ${SOURCE_DIR}/cipher/${file} DIRECTORY)
            set(found OFF)
            foreach(root ${here} ${SOURCE_DIR}/cipher ${SOURCE_DIR}/cipher/include ${SOURCE_DIR}/cipher/internal)
                if(EXISTS ${root}/${name})
                    set(found ON)
                endif()
            endforeach()
            if(NOT found)
                list(APPEND problems "cipher/${file}: \"${name}\"")
            endif()
        endif()
    endforeach()
endforeach()
if(checked LESS 10)
    message(FATAL_ERROR "found only ${checked} files under ${SOURCE_DIR}/cipher")
endif()
if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "the cipher library includes headers of the operating system or of threads:\n  ${text}")
endif()
message(STATUS "${checked} files of the cipher library include no operating-system header")
