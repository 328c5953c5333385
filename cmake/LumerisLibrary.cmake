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
  elseif(NOT APPLE)
    set(version_script "${PROJECT_SOURCE_DIR}/cmake/LumerisInterface.map")
    target_link_options(${target} PRIVATE
      "LINKER:--version-script=${version_script}" "LINKER:--no-undefined")
    set_target_properties(${target} PROPERTIES LINK_DEPENDS "${version_script}")
  endif()
endfunction()
