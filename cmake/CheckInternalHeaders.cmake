# Run as `cmake -DSOURCE_DIR=<repo> -P CheckInternalHeaders.cmake` (a unit test).
#
# A header named *_internal.h holds what its folder's public headers need
# complete but no caller uses. Only files in that folder include it, and the
# tests and benchmarks of that folder (tests/<folder>/, bench/<folder>/, the
# first part of the path below protocol/ naming the folder: tests/protocol
# for protocol/ and its sub-folders). Fails, naming each, on any other include.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/protocol/* ${SOURCE_DIR}/signal/* ${SOURCE_DIR}/client/* ${SOURCE_DIR}/app/*
     ${SOURCE_DIR}/relay/* ${SOURCE_DIR}/shell/* ${SOURCE_DIR}/tests/* ${SOURCE_DIR}/bench/*)
list(FILTER sources INCLUDE REGEX "\\.(h|cpp|inc)$")
list(FILTER sources EXCLUDE REGEX "node_modules/")
set(faults "")
foreach(source ${sources})
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^#include \"[a-z0-9_/]+_internal\\.h\"")
  get_filename_component(from ${source} DIRECTORY)
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([a-z0-9_/]+)/[a-z0-9_]+_internal\\.h\".*" "\\1" owner "${line}")
    string(REGEX REPLACE "/.*" "" top "${owner}")
    if(NOT from STREQUAL owner AND NOT from MATCHES "^(tests|bench)/${top}(/|$)")
      string(APPEND faults "  ${source}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "internal headers included from outside their folder:\n${faults}")
endif()
