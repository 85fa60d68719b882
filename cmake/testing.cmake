# zr_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [COST c] [RESOURCE_LOCK lock])
# One GoogleTest executable in build/tests, registered with ctest via gtest_discover_tests.
# COST (about the seconds one case takes) makes ctest start long cases first, so
# they overlap with the short ones instead of running last on their own.
# RESOURCE_LOCK keeps its cases from running beside other cases holding the same
# lock (ctest -j2): for cases whose timing another heavy case would falsify.
include(GoogleTest)
function(zr_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      ZR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZR_BINARY_DIR="${CMAKE_BINARY_DIR}"
      ZRSTATS_VERSION="${ZRSTATS_VERSION}")
  zr_warnings(${name})
  gtest_discover_tests(${name}
      PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                 ENVIRONMENT "TZ=Europe/Berlin"
      DISCOVERY_TIMEOUT 60)
  # Labels are set after discovery: gtest_discover_tests flattens a property
  # value that is a list, so "unit;tsan" would not survive as LABELS. A case
  # that calls GTEST_SKIP shows as skipped in ctest's summary, not as passed.
  set(cost "")
  if(ARG_COST)
    set(cost " COST ${ARG_COST}")
  endif()
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\"${cost}\n"
      "                      SKIP_REGULAR_EXPRESSION \"[[]  SKIPPED ]\")\n"
      "endif()\n")
  if(ARG_RESOURCE_LOCK)
    file(APPEND ${labels_file}
        "if(${name}_TESTS)\n"
        "  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})\n"
        "endif()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
