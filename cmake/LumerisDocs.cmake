# SPDX-License-Identifier: Apache-2.0
# The "docs" target: the API reference of the public headers, built with Doxygen into
# <build>/docs/html, with the README as its front page. Undocumented public members fail the
# build.
find_package(Doxygen REQUIRED)
set(LUMERIS_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/docs")
configure_file("${PROJECT_SOURCE_DIR}/docs/Doxyfile.in" "${LUMERIS_DOCS_OUTPUT}/Doxyfile" @ONLY)
add_custom_target(docs ALL
  COMMAND Doxygen::doxygen "${LUMERIS_DOCS_OUTPUT}/Doxyfile"
  DEPENDS ${LUMERIS_PUBLIC_HEADERS} "${PROJECT_SOURCE_DIR}/docs/Doxyfile.in"
    "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/docs/abi.md"
    "${PROJECT_SOURCE_DIR}/docs/performance.md" "${PROJECT_SOURCE_DIR}/docs/e2e-times.svg"
    "${PROJECT_SOURCE_DIR}/examples/README.md"
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  COMMENT "Building the API reference"
  VERBATIM)
