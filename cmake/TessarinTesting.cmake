# Test registration shared by every tests/<module>/ folder.
#
# tessarin_unit_tests(LIBS ...): each *_test.cpp in the calling folder becomes
#   its own GoogleTest executable, its tests labelled "unit".
# tessarin_test_tools(LIBS ...): each tools/*.cpp becomes a helper executable
#   that node tests run (found through TESSARIN_BIN_DIR).
# tessarin_node_tests(DIR <tests/node subfolder> LABEL <oracle|window> [ENV ...]):
#   each *.test.mjs there runs as one ctest test under `node --test`, when
#   NODE_EXECUTABLE is a node those tests run on (tests/CMakeLists.txt).

function(tessarin_unit_tests)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${folder}_${name})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    gtest_discover_tests(${target}
      PROPERTIES LABELS unit
      ENVIRONMENT "TESSARIN_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()

function(tessarin_test_tools)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/*.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endforeach()
endfunction()

function(tessarin_node_tests)
  cmake_parse_arguments(ARG "" "DIR;LABEL" "ENV" ${ARGN})
  if(NOT TESSARIN_NODE_FITS)
    return()
  endif()
  file(GLOB scripts CONFIGURE_DEPENDS ${TESSARIN_NODE_DIR}/${ARG_DIR}/*.test.mjs)
  foreach(script ${scripts})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME node_${ARG_DIR}_${name}
      COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${script}
      WORKING_DIRECTORY ${TESSARIN_NODE_DIR})
    set_tests_properties(node_${ARG_DIR}_${name} PROPERTIES
      LABELS ${ARG_LABEL}
      ENVIRONMENT "TESSARIN_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TESSARIN_BUILD_DIR=${CMAKE_BINARY_DIR};${ARG_ENV}")
  endforeach()
endfunction()
