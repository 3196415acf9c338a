# One Debian package, upecho_VERSION_ARCH.deb, by CPack from the Release
# build: every install component (programs, manuals, line) in one package,
# its dependencies found by dpkg-shlibdeps from the programs themselves, its
# version the project's. `cmake --workflow --preset package` makes it.
set(UPECHO_PACKAGE_MAINTAINER "upecho developers <upecho@users.invalid>" CACHE STRING
  "The Maintainer field of the Debian package")

set(upecho_debian_dir ${CMAKE_CURRENT_LIST_DIR}/debian)

# The changelog's latest entry is the package's version: the two must agree.
file(STRINGS ${upecho_debian_dir}/changelog upecho_changelog_top LIMIT_COUNT 1)
if(NOT upecho_changelog_top MATCHES "^upecho \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with \"${upecho_changelog_top}\"; "
    "give it an entry for version ${PROJECT_VERSION}, the version in project()")
endif()

# Debian wants both under /usr/share/doc/upecho, the changelog gzipped -9n.
find_program(UPECHO_GZIP gzip REQUIRED)
set(upecho_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${upecho_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -DGZIP=${UPECHO_GZIP} -DIN=${upecho_debian_dir}/changelog -DOUT=${upecho_changelog_gz}
    -P ${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake
  DEPENDS ${upecho_debian_dir}/changelog ${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${upecho_changelog_gz})
install(FILES ${upecho_debian_dir}/copyright ${upecho_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)

set(CPACK_PACKAGE_NAME upecho)
set(CPACK_PACKAGE_VENDOR "upecho developers")
set(CPACK_PACKAGE_CONTACT "${UPECHO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upper-case echo servers over poll, epoll and io_uring")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${upecho_debian_dir}/description)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
