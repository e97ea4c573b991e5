# nuvra_package(SOURCES ... DEPS ... [TEST_SOURCES ...] [TEST_DEPS ...] [TEST_ENV ...])
#
# Declares the package in the current directory: a static library named
# after the directory's path (agent/pkg/log -> agent_pkg_log) and, when
# test sources are given, one GoogleTest binary <name>_test registered with
# ctest under the package's name.
function(nuvra_package)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TEST_SOURCES;TEST_DEPS;TEST_ENV" ${ARGN})
  nuvra_package_name(name)
  nuvra_existing_sources(P_SOURCES)
  nuvra_existing_sources(P_TEST_SOURCES)
  if(P_SOURCES)
    add_library(${name} STATIC ${P_SOURCES})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(NUVRA_BUILD_TESTS AND P_TEST_SOURCES)
    add_executable(${name}_test ${P_TEST_SOURCES})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock
                          GTest::gtest_main Threads::Threads)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900
                         ENVIRONMENT "NUVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUVRA_BINARY_DIR=${CMAKE_BINARY_DIR};${P_TEST_ENV}")
  endif()
endfunction()

function(nuvra_package_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/.-]" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Several developers build in one tree while packages are being written; a
# source named in a package file but not yet on disk is skipped with a
# warning so that the other packages still configure. CI builds clean clones,
# where a missing source is an error.
macro(nuvra_existing_sources var)
  set(_kept)
  foreach(_src ${${var}})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_src} OR IS_ABSOLUTE ${_src})
      list(APPEND _kept ${_src})
    elseif(DEFINED ENV{CI})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: missing source ${_src}")
    else()
      message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: missing source ${_src}, skipped")
    endif()
  endforeach()
  set(${var} ${_kept})
endmacro()
