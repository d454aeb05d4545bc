# cpack -G DEB (from the release build) makes one Debian package with both components.
set(CPACK_PACKAGE_NAME quarlock)
set(CPACK_PACKAGE_VENDOR "The quarlock developers")
set(CPACK_PACKAGE_CONTACT "The quarlock developers <quarlock@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "quarlock encrypts or decrypts one file with AES (128-, 192- or 256-bit keys) in CBC
mode with ciphertext stealing; the encrypted file is always 16 bytes longer than the plain one.
The package also holds the static library, its header, CMake package and pkg-config file.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES bin/quarlock)
include(CPack)
