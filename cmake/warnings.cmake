# The project's warnings, said once. Every target of this project's own code links
# quarlock_warnings (link_libraries, before the first such target): -Wall -Wextra -Wpedantic
# everywhere, and for the product code, whose targets set QUARLOCK_PRODUCT_CODE, narrowing, sign
# and shadowing warnings too. Warnings become errors with CMake's own switch,
# CMAKE_COMPILE_WARNING_AS_ERROR (the ci preset sets it; cmake --compile-no-warning-as-error
# overrides it for one build).
include_guard(GLOBAL)

set(QUARLOCK_STRICT_WARNINGS -Wconversion -Wsign-conversion -Wshadow)
add_library(quarlock_warnings INTERFACE)
target_compile_options(quarlock_warnings INTERFACE -Wall -Wextra -Wpedantic
    "$<$<BOOL:$<TARGET_PROPERTY:QUARLOCK_PRODUCT_CODE>>:${QUARLOCK_STRICT_WARNINGS}>")
link_libraries($<BUILD_INTERFACE:quarlock_warnings>)
