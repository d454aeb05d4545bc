# Read by cpack for every package it makes. The DEB generator prepends the project's summary to a
# package's description unless that summary is unset; each quarlock package's description starts
# with a synopsis of its own.
if(CPACK_GENERATOR STREQUAL "DEB")
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
