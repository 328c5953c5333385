# SPDX-License-Identifier: Apache-2.0
# Installation of the library as a CMake package and for pkg-config, and the same package in the
# build tree for a superproject. Every installed path is relative to the install prefix.
include(CMakePackageConfigHelpers)

set(config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/LumerisInterface")
set(LUMERIS_BOOST_MINIMUM 1.74)

set_target_properties(LumerisInterface PROPERTIES EXPORT_NAME Interface)
# Two components, as the Debian package splits them: Runtime (the shared library alone) and
# Development (headers, the link-time name, the CMake and pkg-config packages).
install(TARGETS LumerisInterface EXPORT LumerisInterfaceTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
# Under a folder of ours, so that SDK/ does not land at the top of a system include folder.
install(FILES ${LUMERIS_PUBLIC_HEADERS} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/Lumeris/SDK/Platform"
  COMPONENT Development)

install(EXPORT LumerisInterfaceTargets NAMESPACE Lumeris:: DESTINATION "${config_dir}"
  COMPONENT Development)
configure_package_config_file(cmake/LumerisInterfaceConfig.cmake.in
  "${PROJECT_BINARY_DIR}/package/LumerisInterfaceConfig.cmake"
  INSTALL_DESTINATION "${config_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/LumerisInterfaceConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/package/LumerisInterfaceConfig.cmake"
  "${PROJECT_BINARY_DIR}/LumerisInterfaceConfigVersion.cmake"
  DESTINATION "${config_dir}" COMPONENT Development)

# The build tree as a package: find_package(LumerisInterface) with
# LumerisInterface_DIR=<this build folder>.
export(EXPORT LumerisInterfaceTargets NAMESPACE Lumeris::
  FILE "${PROJECT_BINARY_DIR}/LumerisInterfaceTargets.cmake")
configure_package_config_file(cmake/LumerisInterfaceConfig.cmake.in
  "${PROJECT_BINARY_DIR}/LumerisInterfaceConfig.cmake"
  INSTALL_DESTINATION "${PROJECT_BINARY_DIR}" INSTALL_PREFIX "${PROJECT_BINARY_DIR}")

file(RELATIVE_PATH LUMERIS_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" LUMERIS_PC_TO_PREFIX "${LUMERIS_PC_TO_PREFIX}")
configure_file(cmake/lumeris-interface.pc.in "${PROJECT_BINARY_DIR}/lumeris-interface.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/lumeris-interface.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)
