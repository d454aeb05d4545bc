# The tests a Windows build runs (included from tests/CMakeLists.txt, which defines quarlock_test).
# Without libcrypto, Windows' own AES (CNG) is the independent reference; the built program is
# started with CreateProcessW (these executables run under wine themselves).
quarlock_test(windows_format_test windows_format_test.cpp)
target_link_libraries(windows_format_test PRIVATE bcrypt)
quarlock_test(random_bytes_test random_bytes_test.cpp)
target_link_libraries(random_bytes_test PRIVATE quarlock_tool_core)
# Memory read from the running program under the debugging API is a system test, as the
# memory dumps under gdb are on POSIX.
set(windows_secrets_test_system "*")
foreach(name cli_test windows_test windows_secrets_test)
    quarlock_test(${name} ${name}.cpp SYSTEM "${${name}_system}")
    target_link_libraries(${name} PRIVATE bcrypt)
    target_compile_definitions(${name} PRIVATE QUARLOCK_BINARY="$<TARGET_FILE:quarlock_program>"
        _WIN32_WINNT=0x0602 WIN32_LEAN_AND_MEAN NOMINMAX)
    add_dependencies(${name} quarlock_program)
endforeach()

# Files of the Linux program through the Windows one and back: the cross build is given a
# program built for the machine that runs the tests.
set(QUARLOCK_HOST_PROGRAM "" CACHE FILEPATH "A quarlock built for the build machine, for the interoperability test")
if(QUARLOCK_HOST_PROGRAM)
    add_test(NAME windows_linux_round_trip
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows_interop_test.sh ${QUARLOCK_HOST_PROGRAM}
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quarlock_program>)
    set_tests_properties(windows_linux_round_trip PROPERTIES LABELS unit TIMEOUT 600)
endif()

# On a console that wine makes of a pseudo-terminal: Ctrl-C mid-run and a key typed at @CON.
find_program(QUARLOCK_PYTHON3 python3)
if(QUARLOCK_PYTHON3 AND CMAKE_CROSSCOMPILING_EMULATOR MATCHES "wine")
    add_test(NAME windows_console
        COMMAND ${QUARLOCK_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows_console_test.py
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:quarlock_program>)
    # Alone: its Ctrl-C timing is the console's, which other wine programs running at once slow.
    set_tests_properties(windows_console PROPERTIES LABELS system TIMEOUT 300 RUN_SERIAL TRUE)
endif()

# The cipher library builds from the C++ standard library and intrinsics alone, here as anywhere.
add_test(NAME core_has_no_os_header
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/core-includes-check.cmake)
set_tests_properties(core_has_no_os_header PROPERTIES LABELS build)
