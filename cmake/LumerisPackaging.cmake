# SPDX-License-Identifier: Apache-2.0
# CPack: a source archive (cpack --config CPackSourceConfig.cmake) and the library as two Debian
# packages (cpack -G DEB): liblumerisinterface1, the shared library, and liblumerisinterface-dev,
# the headers and the CMake and pkg-config packages. Both install under /usr (the DEB default).
set(CPACK_PACKAGE_NAME lumeris-interface)
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_CONTACT "Lumeris SDK maintainers <lumeris-sdk@norvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_LICENSE Apache-2.0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "liblumerisinterface${PROJECT_VERSION_MAJOR}")
# dpkg-shlibdeps (dpkg-dev) names the Boost and C++ runtime packages the library links.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liblumerisinterface-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "liblumerisinterface${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libboost-filesystem-dev (>= 1.74)")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Shared library of the Lumeris SDK interface classes")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Headers and CMake and pkg-config packages of the Lumeris SDK interface library")

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git$" "/\\\\.git/" "/\\\\.cache/" "compile_commands\\\\.json$")
include(CPack)
