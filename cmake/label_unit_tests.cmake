# Read by ctest after the unit tests are discovered: gives each unit test a second label, the
# layer its file sits in (tests/unit/<layer>/), so that `ctest -L https` runs that layer's tests.
# The binary names each test's file in its JSON test list. Without the binary (not built yet) the
# tests keep the label "unit" alone.
if(NOT EXISTS "${ZELK_UNIT_TESTS}")
  return()
endif()
get_filename_component(binary_dir "${ZELK_UNIT_TESTS}" DIRECTORY)
set(list_file "${binary_dir}/zelk_unit_tests_files.json")
execute_process(COMMAND "${ZELK_UNIT_TESTS}" --gtest_list_tests "--gtest_output=json:${list_file}"
                OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE listed)
if(NOT listed EQUAL 0 OR NOT EXISTS "${list_file}")
  return()
endif()
file(READ "${list_file}" listing)
string(JSON suites LENGTH "${listing}" testsuites)
math(EXPR last_suite "${suites} - 1")
foreach(s RANGE ${last_suite})
  string(JSON suite GET "${listing}" testsuites ${s} name)
  string(JSON tests LENGTH "${listing}" testsuites ${s} testsuite)
  math(EXPR last_test "${tests} - 1")
  foreach(t RANGE ${last_test})
    string(JSON test GET "${listing}" testsuites ${s} testsuite ${t} name)
    string(JSON file GET "${listing}" testsuites ${s} testsuite ${t} file)
    if(file MATCHES "/tests/unit/([^/]+)/[^/]+$")
      set_tests_properties("${suite}.${test}" PROPERTIES LABELS "unit;${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
