# The common idiom `cmake -B build -G Ninja && cmake --build build` on a machine with nothing but a
# compiler, CMake and Ninja: GoogleTest, Google Benchmark and OpenSSL are hidden from the
# configure step. The program must build, as an optimised build, and run.
# Expects SOURCE_DIR, WORK_DIR and CXX_COMPILER.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)
# The missing packages as apt-get takes them, separated by spaces.
if(NOT last_output MATCHES "quarlock: the tests not built; they need the Debian packages: libgtest-dev libssl-dev\n")
    message(FATAL_ERROR "no status line naming the tests' packages:\n${last_output}")
endif()
file(STRINGS ${WORK_DIR}/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
if(NOT build_type STREQUAL "CMAKE_BUILD_TYPE:STRING=Release")
    message(FATAL_ERROR "a build with no type given is not a Release build: ${build_type}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR})
execute_process(COMMAND ${WORK_DIR}/quarlock RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 255 OR NOT out STREQUAL "usage: quarlock in_filename out_filename [d/e] key_in_hex\n")
    message(FATAL_ERROR "the program built without the test packages does not run: ${rc} ${out}")
endif()
