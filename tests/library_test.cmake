# The installed library as C programs and other projects use it. Builds the libraries alone
# (static, or shared when SHARED is ON) from SOURCE_DIR, installs them, then:
# - a C99 program built with -Werror through pkg-config (--static for the archive) whose output
#   the program PROGRAM decrypts, and which decrypts what PROGRAM wrote, by buffer and piecewise;
# - for the shared libraries: their SONAMEs, the versioned names, and that each exports nothing
#   outside quarlock_* and the quarlock namespace, and nothing of a detail namespace.
# Expects SOURCE_DIR, WORK_DIR, CXX_COMPILER, PROGRAM, SHARED.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT NM)
    set(NM nm)
endif()
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=${SHARED} -DQUARLOCK_BUILD_TOOL=OFF
    -DQUARLOCK_BUILD_TESTS=OFF -DQUARLOCK_BUILD_BENCHMARKS=OFF -DCMAKE_INSTALL_LIBDIR=lib)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/build --prefix ${prefix})
if(EXISTS ${prefix}/bin/quarlock)
    message(FATAL_ERROR "the program was installed though QUARLOCK_BUILD_TOOL was OFF")
endif()

if(NOT SHARED)
    # Position-independent: a shared object can be made of the whole archive.
    run(${CXX_COMPILER} -shared -o ${WORK_DIR}/from_archive.so -Wl,--whole-archive ${prefix}/lib/libquarlock.a
        -Wl,--no-whole-archive)
endif()

if(SHARED)
    foreach(lib quarlock quarlock-io)
        set(real ${prefix}/lib/lib${lib}.so.${VERSION})
        if(NOT EXISTS ${real} OR NOT IS_SYMLINK ${prefix}/lib/lib${lib}.so.1 OR NOT IS_SYMLINK ${prefix}/lib/lib${lib}.so)
            message(FATAL_ERROR "lib${lib}.so is not installed as lib${lib}.so -> .so.1 -> .so.${VERSION}")
        endif()
        run(readelf -d ${real})
        if(NOT last_output MATCHES "\\(SONAME\\)[^\n]*\\[lib${lib}\\.so\\.1\\]")
            message(FATAL_ERROR "lib${lib}.so.${VERSION} has no SONAME lib${lib}.so.1:\n${last_output}")
        endif()
        run(nm -D --defined-only -C ${real})
        string(REPLACE "\n" ";" symbols "${last_output}")
        set(foreign "")
        set(count 0)
        foreach(line IN LISTS symbols)
            if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.*)$")
                set(name "${CMAKE_MATCH_1}")
                math(EXPR count "${count} + 1")
                # Function names, and what the compiler makes for classes (vtables, typeinfo).
                if(NOT name MATCHES "^quarlock_" AND NOT name MATCHES "^((vtable|typeinfo|typeinfo name) for )?quarlock::")
                    list(APPEND foreign "${name}")
                endif()
            endif()
        endforeach()
        if(count LESS 2 OR foreign)
            message(FATAL_ERROR "lib${lib}.so exports ${count} symbols, these outside quarlock: ${foreign}")
        endif()
        list(APPEND shared_libraries ${real})
    endforeach()
    # Nothing of a detail namespace either: the libraries share their internals by linking them in.
    run(${CMAKE_COMMAND} "-DLIBRARIES=${shared_libraries}" -DNM=${NM}
        -P ${SOURCE_DIR}/tests/layering_test.cmake)
endif()

# A C++ project through find_package, on either library.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/cpp_consumer -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cpp_consumer)
run(${WORK_DIR}/cpp_consumer/consumer)

# The C program through pkg-config alone.
find_program(CC NAMES cc gcc clang REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
if(SHARED)
    run(pkg-config --cflags --libs quarlock)
else()
    run(pkg-config --static --cflags --libs quarlock)
endif()
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${SOURCE_DIR}/tests/c_consumer/consumer.c ${flags}
    -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/c_consumer)
if(SHARED)
    run(readelf -d ${WORK_DIR}/c_consumer)
    if(NOT last_output MATCHES "NEEDED[^\n]*libquarlock\\.so\\.1")
        message(FATAL_ERROR "the C program does not use the shared library:\n${last_output}")
    endif()
endif()

# The C caller of the secrets test, built the same way, and the secrets test's memory dumps of it
# after each of its calls and refusals.
run(${CC} -std=c99 -Wall -Wextra -Wpedantic -Werror ${SOURCE_DIR}/tests/c_caller/wipe_caller.c ${flags}
    -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/c_wipe_caller)
if(SECRETS_TEST)
    set(ENV{QUARLOCK_C_CALLERS} ${WORK_DIR}/c_wipe_caller)
    run(${SECRETS_TEST} --gtest_filter=secrets_test.a_c_caller_*)
    if(NOT last_output MATCHES "2 tests from 1 test suite ran")
        message(FATAL_ERROR "the secrets test did not run on the C caller:\n${last_output}")
    endif()
    unset(ENV{QUARLOCK_C_CALLERS})
endif()

set(key 000102030405060708090a0b0c0d0e0f1011121314151617)
string(RANDOM LENGTH 5003 text)
file(WRITE ${WORK_DIR}/plain-5003 "${text}")
file(WRITE ${WORK_DIR}/plain-11 "eleven char")
file(WRITE ${WORK_DIR}/plain-0 "")
foreach(n 0 11 5003)
    set(plain ${WORK_DIR}/plain-${n})
    foreach(way e E)
        string(TOUPPER ${way} upper)
        string(REPLACE "E" "D" back_way ${way})
        string(REPLACE "e" "d" back_way ${back_way})
        run(${WORK_DIR}/c_consumer ${way} ${key} ${plain} ${WORK_DIR}/c-${n}-${way})
        run(${PROGRAM} ${WORK_DIR}/c-${n}-${way} ${WORK_DIR}/p-${n}-${way} d ${key})
        run(${PROGRAM} ${plain} ${WORK_DIR}/q-${n}-${way} e ${key})
        run(${WORK_DIR}/c_consumer ${back_way} ${key} ${WORK_DIR}/q-${n}-${way} ${WORK_DIR}/b-${n}-${way})
        foreach(got p b)
            execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${plain} ${WORK_DIR}/${got}-${n}-${way}
                RESULT_VARIABLE differ)
            if(differ)
                message(FATAL_ERROR "length ${n}, ${way}: the C program and quarlock disagree (${got})")
            endif()
        endforeach()
    endforeach()
endforeach()
message(STATUS "the C program and quarlock read each other's files")
