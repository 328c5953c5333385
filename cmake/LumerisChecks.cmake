# SPDX-License-Identifier: Apache-2.0
# Checks that cannot run in this build never pass in silence. With LUMERIS_REQUIRE_ALL_CHECKS
# (CI turns it on) each one is a configure error naming what is missing; without it, each is a
# test that ctest reports as skipped, with the reason.

option(LUMERIS_REQUIRE_ALL_CHECKS "Fail to configure when a check cannot run in this build" OFF)

# lumeris_check_unavailable(<test name> <what is missing>)
function(lumeris_check_unavailable name missing)
  if(LUMERIS_REQUIRE_ALL_CHECKS)
    message(FATAL_ERROR "LUMERIS_REQUIRE_ALL_CHECKS: the check ${name} cannot run: ${missing}")
  endif()
  message(STATUS "Check ${name} skipped: ${missing}")
  add_test(NAME ${name} COMMAND "${CMAKE_COMMAND}" -E echo "skipped: ${missing}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: " LABELS build)
endfunction()

# lumeris_require_programs(<out: what is missing> <program>...): finds each program (cached as
# LUMERIS_PROGRAM_<name>) and sets <out> to the names of those not found, empty when all are.
function(lumeris_require_programs out)
  set(missing)
  foreach(program IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "${program}" variable)
    find_program(LUMERIS_PROGRAM_${variable} "${program}")
    if(NOT LUMERIS_PROGRAM_${variable})
      list(APPEND missing "${program}")
    endif()
  endforeach()
  list(JOIN missing ", " missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
