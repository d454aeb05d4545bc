include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUARLOCK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarlock)

install(TARGETS quarlock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/quarlock.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(TARGETS quarlock_cipher EXPORT quarlockTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/cipher/include/quarlock/cipher.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarlock)
install(EXPORT quarlockTargets
    NAMESPACE quarlock::
    DESTINATION ${QUARLOCK_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarlockConfig.cmake.in
    ${PROJECT_BINARY_DIR}/quarlockConfig.cmake
    INSTALL_DESTINATION ${QUARLOCK_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarlockConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/quarlockConfig.cmake
    ${PROJECT_BINARY_DIR}/quarlockConfigVersion.cmake
    DESTINATION ${QUARLOCK_PACKAGE_DIR})
