# Each area folder names its own sources in a CMakeLists.txt of its own;
# `vault_area` adds them to the deliverable and collects the area's tests.

# vault_area(<deliverable> SOURCES a.cpp b.cpp ... TESTS a_test.cpp ...)
function(vault_area deliverable)
  cmake_parse_arguments(VA "" "" "SOURCES;TESTS;TEST_LIBS" ${ARGN})
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(VA_SOURCES)
    target_sources(${deliverable} PRIVATE ${VA_SOURCES})
  endif()
  if(VA_TESTS AND VAULT_BUILD_TESTS)
    vault_add_test(${area}_tests SOURCES ${VA_TESTS} LIBS ${deliverable} ${VA_TEST_LIBS})
  endif()
endfunction()

# GoogleTest's headers are precompiled once for every test program, by a
# program of their own that is compiled as the test programs are.
function(vault_test_pch_carrier)
  if(TARGET vault_test_pch)
    return()
  endif()
  set(stub ${PROJECT_BINARY_DIR}/vault_test_pch.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "int main() { return 0; }\n")
  endif()
  add_executable(vault_test_pch ${stub})
  target_compile_options(vault_test_pch PRIVATE ${VAULT_TEST_COMPILE_OPTIONS})
  target_precompile_headers(vault_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(vault_test_pch PRIVATE vault_shared GTest::gtest GTest::gmock)
endfunction()

# vault_add_test(<name> SOURCES ... LIBS ...): one GoogleTest program; every
# test case runs as its own CTest test (own process, own VAULT_ROOT).
function(vault_add_test name)
  cmake_parse_arguments(VT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${VT_SOURCES})
  target_compile_options(${name} PRIVATE ${VAULT_TEST_COMPILE_OPTIONS})
  if(VAULT_TEST_PCH)
    vault_test_pch_carrier()
    target_precompile_headers(${name} REUSE_FROM vault_test_pch)
  endif()
  target_link_libraries(${name} PRIVATE ${VT_LIBS} vault_test_support GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VAULT_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# vault_type_information(<target> <data file> <include path> <namespace>):
# generates the COM type information of a type-information file
# (cmake/generate_type_information.py) as <include path>.h and .cpp under
# the current binary folder's generated/, compiled into <target>, which
# then includes "<include path>.h".
function(vault_type_information target data include_path namespace)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(root ${CMAKE_CURRENT_BINARY_DIR}/generated)
  get_filename_component(dir ${root}/${include_path} DIRECTORY)
  add_custom_command(OUTPUT ${root}/${include_path}.h ${root}/${include_path}.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/generate_type_information.py
            ${data} ${root}/${include_path} ${namespace} ${include_path}.h
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/generate_type_information.py ${data}
    COMMENT "Generating type information from ${data}")
  # The rule lives in this folder; the target may be made in another.
  string(REPLACE "/" "_" generator ${target}_${include_path})
  add_custom_target(${generator} DEPENDS ${root}/${include_path}.h ${root}/${include_path}.cpp)
  add_dependencies(${target} ${generator})
  set_source_files_properties(${root}/${include_path}.cpp PROPERTIES GENERATED TRUE)
  target_sources(${target} PRIVATE ${root}/${include_path}.cpp)
  target_include_directories(${target} PRIVATE ${root})
endfunction()
