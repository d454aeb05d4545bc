# Debian packages, one for each install component, as a distribution would split them: the
# program, the development files and, in a shared build, one package per shared library named
# for its SONAME. `cmake --workflow --preset package` builds and tests the static set with the
# distribution's flags and layout (QUARLOCK_DISTRIBUTION_PACKAGE,
# cmake/toolchains/debian-native.cmake); `cmake --workflow --preset package-shared` makes the
# shared set; a plain `cpack` in either build makes the .deb files only.
#
# A component joins by one entry here: its package name, section and description (its own
# synopsis, then paragraphs of at most 79 columns; lintian counts the leading space); its files
# name it as their install COMPONENT.
set(QUARLOCK_PACKAGE_COMPONENTS runtime development)
get_target_property(quarlock_library_type quarlock_library TYPE)
if(quarlock_library_type STREQUAL "SHARED_LIBRARY")
    set(quarlock_shared ON)
    set(quarlock_dev_libraries "the links libquarlock.so and libquarlock-io.so")
else()
    set(quarlock_shared OFF)
    set(quarlock_dev_libraries "the static libraries libquarlock.a and libquarlock-io.a")
endif()
set(quarlock_about "The quarlock library: AES (FIPS-197) key schedules, single blocks and CBC,
and the quarlock file format (CBC with ciphertext stealing behind a 16-byte
IV) in memory and between file descriptors, with a backend for each
processor's AES instructions chosen at run time.")

set(QUARLOCK_PACKAGE_runtime quarlock)
set(QUARLOCK_SECTION_runtime utils)
set(QUARLOCK_DESCRIPTION_runtime "encrypt or decrypt a file with AES-CBC and ciphertext stealing
quarlock encrypts or decrypts one file with AES (128-, 192- or 256-bit keys)
in CBC mode with ciphertext stealing. The encrypted file is the IV followed by
the cipher blocks, always exactly 16 bytes longer than the plain file, with no
header and no padding. The output appears whole or not at all.")

set(QUARLOCK_PACKAGE_development libquarlock-dev)
set(QUARLOCK_SECTION_development libdevel)
set(QUARLOCK_DESCRIPTION_development "AES and the quarlock file format - development files
${quarlock_about}
.
This package holds the headers quarlock/cipher.hpp (C++), quarlock/quarlock.h
(C), quarlock/io.hpp (C++, over file descriptors) and quarlock/export.h;
${quarlock_dev_libraries};
the CMake package (find_package(quarlock)); and the pkg-config files
quarlock.pc and quarlock-io.pc.")

if(quarlock_shared)
    list(APPEND QUARLOCK_PACKAGE_COMPONENTS library io_library)
    set(QUARLOCK_PACKAGE_library libquarlock${PROJECT_VERSION_MAJOR})
    set(QUARLOCK_SECTION_library libs)
    set(QUARLOCK_DESCRIPTION_library "AES and the quarlock file format - shared library
${quarlock_about}
.
This package holds libquarlock.so.${PROJECT_VERSION_MAJOR}: the block cipher, the file format in
memory and over callbacks, and the C interface.")
    set(QUARLOCK_PACKAGE_io_library libquarlock-io${PROJECT_VERSION_MAJOR})
    set(QUARLOCK_SECTION_io_library libs)
    set(QUARLOCK_DESCRIPTION_io_library "quarlock file format over file descriptors - shared library
${quarlock_about}
.
This package holds libquarlock-io.so.${PROJECT_VERSION_MAJOR}: the file format between open
file descriptors, read, ciphered and written by three threads for large
inputs.")
    set(quarlock_exact "(= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
        "${QUARLOCK_PACKAGE_library} ${quarlock_exact}, ${QUARLOCK_PACKAGE_io_library} ${quarlock_exact}")
    # dpkg-shlibdeps finds the libraries in the build tree but no shlibs file for them there: the
    # dependencies on them of the program (which links both) and of libquarlock-io are named here.
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS}")
    set(CPACK_DEBIAN_IO_LIBRARY_PACKAGE_DEPENDS "${QUARLOCK_PACKAGE_library} ${quarlock_exact}")
    # ldconfig through a trigger, as Debian asks (lintian: lacks-ldconfig-trigger). cpack writes
    # ldconfig calls into postinst and postrm unless the extra control files name scripts of those
    # names; naming ones that do not exist keeps it from writing any (it warns that it skips them).
    foreach(c LIBRARY IO_LIBRARY)
        set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
            ${PROJECT_BINARY_DIR}/debian/no-ldconfig-call/postinst
            ${PROJECT_BINARY_DIR}/debian/no-ldconfig-call/postrm)
        set(CPACK_DEBIAN_${c}_PACKAGE_GENERATE_SHLIBS ON)
    endforeach()
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/cipher ${PROJECT_BINARY_DIR}/io)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()

if(QUARLOCK_DISTRIBUTION_PACKAGE)
    # The documents every package carries, gzipped as Debian policy asks (-n: no name or time in
    # the header, so that the build is reproducible).
    find_program(QUARLOCK_GZIP gzip REQUIRED)
    set(debian ${PROJECT_BINARY_DIR}/debian)
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
    if(NOT changelog_head MATCHES "^quarlock \\(${PROJECT_VERSION}\\) ")
        message(FATAL_ERROR "cmake/debian/changelog has no entry for ${PROJECT_VERSION} at its top: ${changelog_head}")
    endif()
    foreach(pair "${CMAKE_CURRENT_LIST_DIR}/debian/changelog|changelog.gz"
            "${PROJECT_BINARY_DIR}/doc/quarlock.1|quarlock.1.gz")
        string(REPLACE "|" ";" pair "${pair}")
        list(GET pair 0 from)
        list(GET pair 1 to)
        add_custom_command(OUTPUT ${debian}/${to}
            COMMAND ${QUARLOCK_GZIP} -9n -c ${from} > ${debian}/${to}
            DEPENDS ${from} VERBATIM)
        list(APPEND gzipped ${debian}/${to})
    endforeach()
    add_custom_target(quarlock_package_documents ALL DEPENDS ${gzipped})

    # Stripped as dh_strip does: no debugging information and no .comment or .note sections; an
    # archive keeps its symbol table and gets no time stamps.
    set(strip "${CMAKE_STRIP} --remove-section=.comment --remove-section=.note")
    install(CODE "execute_process(COMMAND ${strip} \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quarlock COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT runtime)
    install(CODE "
        file(GLOB quarlock_archives \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/*.a)
        foreach(object IN LISTS quarlock_archives)
            execute_process(COMMAND ${strip} --strip-debug --enable-deterministic-archives \${object} COMMAND_ERROR_IS_FATAL ANY)
        endforeach()" COMPONENT development)
    if(quarlock_shared)
        foreach(pair "library|libquarlock" "io_library|libquarlock-io")
            string(REPLACE "|" ";" pair "${pair}")
            list(GET pair 0 component)
            list(GET pair 1 name)
            install(CODE "
                file(GLOB quarlock_shared \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${name}.so.*)
                foreach(object IN LISTS quarlock_shared)
                    if(NOT IS_SYMLINK \${object})
                        execute_process(COMMAND ${strip} --strip-unneeded \${object} COMMAND_ERROR_IS_FATAL ANY)
                    endif()
                endforeach()" COMPONENT ${component})
        endforeach()
    endif()

    install(FILES ${debian}/quarlock.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
    foreach(component IN LISTS QUARLOCK_PACKAGE_COMPONENTS)
        install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${debian}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QUARLOCK_PACKAGE_${component}}
            COMPONENT ${component})
    endforeach()
endif()

set(CPACK_PACKAGE_NAME quarlock)
set(CPACK_PACKAGE_VENDOR "The quarlock developers")
set(CPACK_PACKAGE_CONTACT "The quarlock developers <quarlock@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Each package's description begins with its own synopsis; cpack's DEB generator would put the
# project's summary in front of it (the project configuration, read when cpack runs, drops it).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project-config.cmake)
# A plain `cpack` makes the Debian packages and nothing else.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUARLOCK_PACKAGE_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE quarlock)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
foreach(component IN LISTS QUARLOCK_PACKAGE_COMPONENTS)
    string(TOUPPER ${component} c)
    set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${QUARLOCK_PACKAGE_${component}})
    set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${QUARLOCK_SECTION_${component}})
    set(CPACK_DEBIAN_${c}_DESCRIPTION "${QUARLOCK_DESCRIPTION_${component}}")
endforeach()
# The completion calls the bash-completion framework's _init_completion.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS bash-completion)
include(CPack)
