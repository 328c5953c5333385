# SPDX-License-Identifier: Apache-2.0
# Copies the public headers and breaks their binary interface on purpose, to prove that the ABI
# check reports such a change. Run with cmake -P:
#   -DSOURCE_DIR=<dir of the headers> -DOUTPUT_DIR=<new SDK/Platform dir> -DALTERATION=swap|append
#     swap:   exchanges the table places of checkBox and checkPoint in ALxSpatialFilter
#     append: appends a pure operation to ALxSelectionFilter, a class clients derive from
file(GLOB headers "${SOURCE_DIR}/*.h")
file(MAKE_DIRECTORY "${OUTPUT_DIR}")
foreach(header IN LISTS headers)
  file(COPY "${header}" DESTINATION "${OUTPUT_DIR}")
endforeach()

function(alter file before after)
  file(READ "${OUTPUT_DIR}/${file}" text)
  string(FIND "${text}" "${before}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} no longer holds the text this alteration changes: ${before}")
  endif()
  string(REPLACE "${before}" "${after}" text "${text}")
  file(WRITE "${OUTPUT_DIR}/${file}" "${text}")
endfunction()

if(ALTERATION STREQUAL "swap")
  set(box "virtual FilterResult checkBox(const double* minCorner, const double* maxCorner) const = 0;")
  set(point "virtual FilterResult checkPoint(const double* point) const = 0;")
  alter(ALxSpatialFilter.h "${box}" "@SWAPPED@")
  alter(ALxSpatialFilter.h "${point}" "${box}")
  alter(ALxSpatialFilter.h "@SWAPPED@" "${point}")
elseif(ALTERATION STREQUAL "append")
  alter(ALxSelectionFilter.h "  virtual void setTransform(const double* transform);"
    "  virtual void setTransform(const double* transform);\n  virtual void appendedOperation() = 0;")
else()
  message(FATAL_ERROR "unknown ALTERATION '${ALTERATION}'")
endif()
