# The install components: runtime (the program, its man page and bash completion), development
# (the three headers, the static libraries or the shared ones' links, the CMake package,
# quarlock.pc and quarlock-io.pc) and, in a shared build, library and io_library (libquarlock.so.1
# and libquarlock-io.so.1); cmake/packaging.cmake makes a Debian package of each.
include(CMakePackageConfigHelpers)

# A distribution's package (the package preset): quarlock.pc names its prefix literally, the man
# page is gzipped, each package carries its copyright and changelog.
option(QUARLOCK_DISTRIBUTION_PACKAGE "Install as a distribution's packages (see cmake/packaging.cmake)" OFF)

set(QUARLOCK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarlock)

if(QUARLOCK_BUILD_TOOL)
    install(TARGETS quarlock_program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    # (A distribution's packages get it gzipped, from cmake/packaging.cmake.)
    if(NOT QUARLOCK_DISTRIBUTION_PACKAGE)
        install(FILES ${PROJECT_BINARY_DIR}/doc/quarlock.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT runtime)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/completion/quarlock
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)
endif()

# A shared library (BUILD_SHARED_LIBS) goes to the library component, its unversioned link for
# the linker to the development one.
install(TARGETS quarlock_library EXPORT quarlockTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS quarlock_io EXPORT quarlockTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT io_library NAMELINK_COMPONENT development)
install(FILES
    ${PROJECT_SOURCE_DIR}/cipher/include/quarlock/cipher.hpp
    ${PROJECT_SOURCE_DIR}/cipher/include/quarlock/export.h
    ${PROJECT_SOURCE_DIR}/cipher/include/quarlock/quarlock.h
    ${PROJECT_SOURCE_DIR}/io/include/quarlock/io.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarlock COMPONENT development)
install(EXPORT quarlockTargets
    NAMESPACE quarlock::
    DESTINATION ${QUARLOCK_PACKAGE_DIR}
    COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarlockConfig.cmake.in
    ${PROJECT_BINARY_DIR}/quarlockConfig.cmake
    INSTALL_DESTINATION ${QUARLOCK_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarlockConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/quarlockConfig.cmake
    ${PROJECT_BINARY_DIR}/quarlockConfigVersion.cmake
    DESTINATION ${QUARLOCK_PACKAGE_DIR}
    COMPONENT development)

# quarlock.pc finds its prefix from where it lies, so it works from any install prefix; in a
# distribution's package it names it, so that pkg-config sees -I/usr/include as a system directory
# and drops it.
if(QUARLOCK_DISTRIBUTION_PACKAGE)
    set(QUARLOCK_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
    file(RELATIVE_PATH QUARLOCK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    set(QUARLOCK_PC_PREFIX "\${pcfiledir}/${QUARLOCK_PC_TO_PREFIX}")
endif()
# What a program linking the static archives needs besides them: the C++ runtime (the compiler's
# own libraries but the C library and libgcc, which every link has) and the thread library.
set(cxx_libs "")
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
    if(NOT lib MATCHES "^(c|gcc|gcc_s|gcc_eh)$" AND NOT lib MATCHES "/")
        string(APPEND cxx_libs " -l${lib}")
    endif()
endforeach()
if(QUARLOCK_ATOMIC_LIBRARY)
    string(APPEND cxx_libs " -l${QUARLOCK_ATOMIC_LIBRARY}")
endif()
string(STRIP "${cxx_libs}" cxx_libs)
find_package(Threads REQUIRED)
set(thread_libs "${CMAKE_THREAD_LIBS_INIT}")
# Only the archives installed: a plain `pkg-config --libs` must link. Shared libraries carry
# their own dependencies; the lines are for --static only.
get_target_property(quarlock_library_type quarlock_library TYPE)
if(quarlock_library_type STREQUAL "STATIC_LIBRARY")
    set(QUARLOCK_PC_CXX_LIBS "${cxx_libs}")
    set(QUARLOCK_PC_CXX_LIBS_PRIVATE "")
    set(QUARLOCK_PC_THREAD_LIBS "${thread_libs}")
    set(QUARLOCK_PC_THREAD_LIBS_PRIVATE "")
else()
    set(QUARLOCK_PC_CXX_LIBS "")
    set(QUARLOCK_PC_CXX_LIBS_PRIVATE "${cxx_libs}")
    set(QUARLOCK_PC_THREAD_LIBS "")
    set(QUARLOCK_PC_THREAD_LIBS_PRIVATE "${thread_libs}")
endif()
foreach(pc quarlock quarlock-io)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
endforeach()
