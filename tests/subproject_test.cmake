# Configures and builds tests/subproject, which adds SOURCE_DIR with add_subdirectory, and checks
# that quarlock left the parent's cache alone: no build type forced, none of its own or its
# dependencies' settings written there. Expects SOURCE_DIR, WORK_DIR, CXX_COMPILER.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/subproject -B ${WORK_DIR} -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DQUARLOCK_SOURCE_DIR=${SOURCE_DIR})
file(STRINGS ${WORK_DIR}/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
if(build_type AND NOT build_type MATCHES "^CMAKE_BUILD_TYPE:[A-Z]+=$")
    message(FATAL_ERROR "the subproject set the parent's build type: ${build_type}")
endif()
file(STRINGS ${WORK_DIR}/CMakeCache.txt foreign REGEX "^(INSTALL_GTEST|BUILD_GMOCK|BUILD_SHARED_LIBS|CMAKE_INSTALL_PREFIX:[A-Z]+=[^/])")
if(foreign)
    message(FATAL_ERROR "the subproject wrote the parent's cache: ${foreign}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR})
if(EXISTS ${WORK_DIR}/quarlock-build/quarlock)
    message(FATAL_ERROR "the subproject built its program unasked")
endif()
run(${WORK_DIR}/quarlock)
if(NOT last_output STREQUAL "parent ok\n")
    message(FATAL_ERROR "the parent's program says: ${last_output}")
endif()
