# SPDX-License-Identifier: Apache-2.0
# lumeris_add_interface_library(<target> <header root> <source>...)
#
# The interface library built from <source>... against the public headers found under
# <header root>/SDK/Platform: a shared library named LumerisInterface, exporting only its classes.
# The ABI checks build deliberately altered variants with the same function.
function(lumeris_add_interface_library target header_root)
  add_library(${target} SHARED ${ARGN})
  lumeris_set_warnings(${target})
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${header_root}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/Lumeris>)
  # Public: clients catch boost::filesystem::filesystem_error, which needs its headers and type
  # information.
  target_link_libraries(${target} PUBLIC Boost::filesystem)

  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME LumerisInterface
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    DEFINE_SYMBOL LUMERIS_INTERFACE_BUILDING
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

  if(WIN32)
    # LumerisInterface.dll with every toolchain, MinGW's included.
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
    if(MINGW)
      # GCC's dllexport also exports the type information of other libraries' classes that a
      # source throws or creates (Boost's exceptions and streams, the standard exceptions), and
      # the linker cannot take back what an object exports. So the classes are compiled without
      # dllexport and the DLL exports exactly the names of the reviewed list.
      lumeris_module_definition_file(def_file)
      target_sources(${target} PRIVATE "${def_file}")
      target_compile_definitions(${target} PRIVATE LUMERIS_INTERFACE_EXPORTS_LISTED)
    endif()
  elseif(NOT APPLE)
    set(version_script "${PROJECT_SOURCE_DIR}/cmake/LumerisInterface.map")
    target_link_options(${target} PRIVATE
      "LINKER:--version-script=${version_script}" "LINKER:--no-undefined")
    set_target_properties(${target} PROPERTIES LINK_DEPENDS "${version_script}")
  endif()
endfunction()

# lumeris_module_definition_file(<variable>): writes LumerisInterface.def, the DLL's exports,
# from abi/LumerisInterface.exports (mangled names; operation tables and type information are
# data) and sets <variable> to its path.
function(lumeris_module_definition_file variable)
  set(list "${PROJECT_SOURCE_DIR}/abi/LumerisInterface.exports")
  set(def "${PROJECT_BINARY_DIR}/LumerisInterface.def")
  file(STRINGS "${list}" names)
  set(text "LIBRARY LumerisInterface.dll\nEXPORTS\n")
  foreach(name IN LISTS names)
    if(name MATCHES "^_ZT[VI]")
      string(APPEND text "  ${name} DATA\n")
    else()
      string(APPEND text "  ${name}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT "${def}" CONTENT "${text}" @ONLY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
  set(${variable} "${def}" PARENT_SCOPE)
endfunction()
