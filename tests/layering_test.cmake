# The layers as build boundaries.
# - With SOURCE_DIR: every quoted include of cipher/, io/ and tool/ names a header the layer may
#   use: its own, the public headers of the layers below it and the internal interface
#   (cipher/internal, of which the program takes only the wipe, the random source, the
#   cipher's frame mark and the test of which atomics a signal handler may use). A layer
#   that reaches into another's folder fails here even where its include path would let it. In
#   the program, tool/posix and tool/windows include nothing of each other, and the shared files
#   take of them only the output's state.
# - With LIBRARIES (shared libraries) and NM: none exports a symbol of a detail namespace.
# Run as cmake -DSOURCE_DIR=<tree> -P layering_test.cmake, or with -DLIBRARIES="a.so;b.so" -DNM=nm.
cmake_minimum_required(VERSION 3.25)
set(problems "")

if(SOURCE_DIR)
    set(cipher_public ${SOURCE_DIR}/cipher/include)
    set(internal ${SOURCE_DIR}/cipher/internal)
    set(roots_cipher ${SOURCE_DIR}/cipher ${cipher_public} ${internal})
    set(roots_io ${SOURCE_DIR}/io ${SOURCE_DIR}/io/include ${cipher_public} ${internal})
    # The program's own headers are named from the source root ("tool/...").
    set(roots_tool ${SOURCE_DIR}/io/include ${cipher_public} ${internal})
    set(tool_internal quarlock/internal/wipe.hpp quarlock/internal/system_random.hpp
        quarlock/internal/cipher_frame.hpp quarlock/internal/signal_atomic.hpp)
    set(checked 0)
    foreach(layer cipher io tool)
        file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${layer}/*.cpp
            ${SOURCE_DIR}/${layer}/*.hpp ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.c)
        foreach(file IN LISTS files)
            math(EXPR checked "${checked} + 1")
            get_filename_component(here ${SOURCE_DIR}/${file} DIRECTORY)
            file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
            foreach(line IN LISTS lines)
                string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" name "${line}")
                set(found OFF)
                foreach(root ${here} ${roots_${layer}})
                    if(EXISTS ${root}/${name})
                        set(found ON)
                    endif()
                endforeach()
                if(layer STREQUAL "tool" AND name MATCHES "^tool/" AND EXISTS ${SOURCE_DIR}/${name})
                    set(found ON)
                endif()
                if(layer STREQUAL "tool" AND name MATCHES "^quarlock/internal/" AND NOT name IN_LIST tool_internal)
                    set(found OFF)
                endif()
                # The program's platform layers: neither reaches into the other, and the shared
                # program sees of them only the output's state (through output.hpp).
                if(name MATCHES "^tool/(posix|windows)/")
                    string(REGEX REPLACE "^tool/(posix|windows)/.*$" "\\1" side "${name}")
                    if(file MATCHES "^tool/(posix|windows)/")
                        string(REGEX REPLACE "^tool/(posix|windows)/.*$" "\\1" own "${file}")
                        if(NOT own STREQUAL side)
                            set(found OFF)
                        endif()
                    elseif(NOT name MATCHES "/output_state\\.hpp$")
                        set(found OFF)
                    endif()
                endif()
                if(NOT found)
                    list(APPEND problems "${file} includes \"${name}\", which is not ${layer}'s to use")
                endif()
            endforeach()
        endforeach()
    endforeach()
    if(checked LESS 40)
        message(FATAL_ERROR "found only ${checked} files of the layers under ${SOURCE_DIR}")
    endif()
endif()

foreach(library IN LISTS LIBRARIES)
    execute_process(COMMAND ${NM} -D --defined-only -C ${library} RESULT_VARIABLE rc
        OUTPUT_VARIABLE symbols ERROR_VARIABLE error)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${NM} failed on ${library}: ${error}")
    endif()
    string(REPLACE "\n" ";" symbols "${symbols}")
    foreach(line IN LISTS symbols)
        if(line MATCHES "detail::")
            list(APPEND problems "${library} exports ${line}")
        endif()
    endforeach()
endforeach()

if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "a layer crosses its boundary:\n  ${text}")
endif()
message(STATUS "the layers keep to their own and each other's public headers")
