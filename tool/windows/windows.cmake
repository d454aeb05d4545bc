# The program on Windows: the shared pieces (key parsing, the IV generator, the streams) with
# the Windows platform layer in place of the POSIX one.
add_library(quarlock_tool_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/../key_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../output_policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../random_bytes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output.cpp
)
# The libraries' public headers and the internal interface (the wipe, the system's random
# source); the program's own headers from the source root.
target_link_libraries(quarlock_tool_core PUBLIC quarlock::io quarlock_internal quarlock_platform)
target_include_directories(quarlock_tool_core PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_features(quarlock_tool_core PUBLIC cxx_std_20)
# Windows 8's API at least (GetFileInformationByHandleEx and friends), Unicode throughout.
target_compile_definitions(quarlock_tool_core PUBLIC _WIN32_WINNT=0x0602 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
target_compile_options(quarlock_tool_core PRIVATE ${QUARLOCK_STRICT_WARNINGS})

add_executable(quarlock_program ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quarlock_program PRIVATE quarlock_tool_core)
target_compile_options(quarlock_program PRIVATE ${QUARLOCK_STRICT_WARNINGS})
set_target_properties(quarlock_program PROPERTIES OUTPUT_NAME quarlock RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# wmain: the operands as UTF-16.
if(MINGW)
    target_link_options(quarlock_program PRIVATE -municode)
endif()
