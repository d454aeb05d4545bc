# run(COMMAND...) for the CMake scripts that build and install the project as a user would: runs
# the command, stops the script with its output if it fails, and leaves the output in
# last_output.
include_guard()
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()
