# What `cmake --install` lays out (GNUInstallDirs, so a packager may move
# each part), and the packages CPack makes from the same layout.

install(TARGETS vark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/vark.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads a command's completion on demand from a file named
# after the command.
set(VARK_BASH_COMPLETION_DIR
    "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Where the bash completion script is installed")
install(FILES completion/vark.bash
        DESTINATION ${VARK_BASH_COMPLETION_DIR} RENAME vark)

# trace.png is the picture the manual shows beside its text.
install(FILES docs/manual.md docs/trace.png LICENSE CHANGELOG.md README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Packages: cpack --preset release (or the release workflow) writes
# vark_VERSION_ARCH.deb and vark-VERSION-HOST.tar.gz into the build tree.
set(CPACK_PACKAGE_NAME vark)
set(CPACK_PACKAGE_VENDOR "the vark developers")
set(CPACK_PACKAGE_CONTACT "the vark developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "vark reads rule files called varkfiles (targets, prerequisites, shell\n"
    "recipes, variables, functions, conditionals, includes, pattern and\n"
    "suffix rules, archive members), decides from file times what is out\n"
    "of date and runs the recipes, serially or in parallel.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME "vark-${PROJECT_VERSION}-${VARK_HOST_TYPE}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The run-time dependencies (the C and C++ libraries) are read off the
# binary when dpkg-shlibdeps is there to read them.
find_program(VARK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VARK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/")

include(CPack)
