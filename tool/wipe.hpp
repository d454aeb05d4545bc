// Clearing secrets in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>
#include <string.h>

namespace quarlock {

inline void secure_wipe(void* p, std::size_t n) { explicit_bzero(p, n); }

template <typename T>
void secure_wipe(T& object) {
    secure_wipe(&object, sizeof object);
}

}  // namespace quarlock
