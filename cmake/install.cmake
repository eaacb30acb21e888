# install.cmake - what `cmake --install` puts under a prefix, and nothing else:
#
#   <libdir>/libquendrel-marlovane-synology-dsm-client.so
#   <includedir>/rtplg.h, <includedir>/quendrel-io.h
#   <libdir>/cmake/quendrel-marlovane-synology-dsm-client/   (CMake package)
#   <libdir>/pkgconfig/quendrel-marlovane-synology-dsm-client.pc
#
# The static archive, the tests, the tools, the benchmarks and the examples
# have no install rules. The package name follows the shared object's name;
# the imported target is quendrel::dsm-client.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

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
