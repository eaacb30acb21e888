# install.cmake - what `cmake --install` puts under a prefix, and nothing else,
# by component:
#
#   runtime      <libdir>/libquendrel-marlovane-synology-dsm-client.so
#   development  <includedir>/rtplg.h, <includedir>/quendrel-io.h
#                <libdir>/cmake/quendrel-marlovane-synology-dsm-client/ (CMake package)
#                <libdir>/pkgconfig/quendrel-marlovane-synology-dsm-client.pc
#                <docdir>/API.md
#   cli          <bindir>/dsmpl, <mandir>/man1/dsmpl.1,
#                share/bash-completion/completions/dsmpl, share/zsh/site-functions/_dsmpl
#   sim          <bindir>/dsm-sim
#
# The static archive, the tests, the benchmarks and the examples have no
# install rules. The package name follows the shared object's name; the
# imported target is quendrel::dsm-client. `cpack -G DEB` makes one Debian
# package of runtime, development and cli.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The header's version macro must name the project's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/rtplg.h _dsmpl_hv REGEX "^#define DSMPL_VERSION \"")
if(NOT _dsmpl_hv MATCHES "\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "include/rtplg.h says ${_dsmpl_hv}, the project is ${PROJECT_VERSION}")
endif()

set(DSMPL_PACKAGE ${DSMPL_SONAME_BASE})
set(DSMPL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${DSMPL_PACKAGE})

# The host dlopens the library by its plain file name, and Android packages
# native libraries only under that name (no symlinks, no version suffix). So
# the shared object carries no VERSION/SOVERSION: the file and its SONAME are
# both libquendrel-marlovane-synology-dsm-client.so. The library's version is
# reported by dsmpl_version() and carried by the package files below.
set_target_properties(dsmpl PROPERTIES EXPORT_NAME dsm-client)
if(NOT TARGET quendrel::dsm-client)
  # The same name for projects that add this tree with add_subdirectory.
  add_library(quendrel::dsm-client ALIAS dsmpl)
endif()
if(NOT CMAKE_INSTALL_INCLUDEDIR STREQUAL "include")
  set_property(TARGET dsmpl PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endif()

install(TARGETS dsmpl EXPORT dsmpl-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
install(FILES
  ${PROJECT_SOURCE_DIR}/include/rtplg.h
  ${PROJECT_SOURCE_DIR}/include/quendrel-io.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# CMake package: find_package(quendrel-marlovane-synology-dsm-client 1.0).
# The shared object links yyjson and pthreads privately, so a consumer needs
# neither to find them nor to link them.
install(EXPORT dsmpl-targets
  FILE ${DSMPL_PACKAGE}Targets.cmake
  NAMESPACE quendrel::
  DESTINATION ${DSMPL_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/package-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/${DSMPL_PACKAGE}Config.cmake
  INSTALL_DESTINATION ${DSMPL_PACKAGE_DIR})
# 1.x satisfies any request for 1.y with y <= x; the word size must match.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/${DSMPL_PACKAGE}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/${DSMPL_PACKAGE}Config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/${DSMPL_PACKAGE}ConfigVersion.cmake
  DESTINATION ${DSMPL_PACKAGE_DIR} COMPONENT development)

# pkg-config file. It is written at install time, so that it names the prefix
# actually installed to (`cmake --install build --prefix DIR` included); with
# DESTDIR staging it names the final prefix, as packagers expect.
install(CODE "
set(_dsmpl_pc_in [[${CMAKE_CURRENT_LIST_DIR}/package.pc.in]])
set(_dsmpl_pc_out [[${CMAKE_CURRENT_BINARY_DIR}/${DSMPL_PACKAGE}.pc]])
set(_dsmpl_libdir [[${CMAKE_INSTALL_LIBDIR}]])
set(_dsmpl_includedir [[${CMAKE_INSTALL_INCLUDEDIR}]])
set(DSMPL_PACKAGE [[${DSMPL_PACKAGE}]])
set(DSMPL_VERSION [[${PROJECT_VERSION}]])
" COMPONENT development)
install(CODE [[
set(DSMPL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(_dsmpl_v libdir includedir)
  if(IS_ABSOLUTE "${_dsmpl_${_dsmpl_v}}")
    set(DSMPL_PC_${_dsmpl_v} "${_dsmpl_${_dsmpl_v}}")
  else()
    set(DSMPL_PC_${_dsmpl_v} "\${prefix}/${_dsmpl_${_dsmpl_v}}")
  endif()
endforeach()
configure_file("${_dsmpl_pc_in}" "${_dsmpl_pc_out}" @ONLY)
]] COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${DSMPL_PACKAGE}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/docs/API.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${DSMPL_PACKAGE} COMPONENT development)

# The command-line host with its manual and completions, and the simulator
# apart from it. Installed, dsmpl looks for the library first in the library
# folder of its own prefix (a run path relative to the program, so a prefix
# may be moved, or staged with DESTDIR), then on the normal search path.
set(_dsmpl_components runtime development)
if(TARGET dsmpl-cli)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_dsmpl_cli_rpath "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH _dsmpl_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set(_dsmpl_cli_rpath "$ORIGIN/${_dsmpl_bin_to_lib}")
  endif()
  set_target_properties(dsmpl-cli PROPERTIES INSTALL_RPATH "${_dsmpl_cli_rpath}")
  install(TARGETS dsmpl-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  install(FILES ${DSMPL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/dsmpl-cli/completions/dsmpl.bash
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME dsmpl COMPONENT cli)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/dsmpl-cli/completions/_dsmpl
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions COMPONENT cli)
  install(TARGETS dsm-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim EXCLUDE_FROM_ALL)
  list(APPEND _dsmpl_components cli)
endif()

# One Debian package: the library, its headers and the tool. Its
# dependencies come from the binaries (dpkg-shlibdeps): libc, yyjson for the
# library; libcurl, OpenSSL and the C++ runtime for dsmpl.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${DSMPL_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "dsm-client maintainers <dsm-client@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "NAS media plug-in library for the DSM Web API, its headers and the dsmpl tool")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${_dsmpl_components})
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_MONOLITHIC_INSTALL OFF)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The symbols the library uses date from yyjson 0.9, but it is built and
# tested against 0.10 and needs that release's behaviour.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libyyjson0 (>= 0.10)")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
