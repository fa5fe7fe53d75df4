# One GoogleTest executable per source folder. Suites whose name ends in
# "Integration" use real processes, X, ffmpeg or PAM and carry that label;
# the rest are unit tests. SERIAL_INTEGRATION runs the integration tests of
# the executable alone: for real-time chains (audio server, encoder, capture
# program) whose start-up times a fully loaded machine stretches too far.
# ENVIRONMENT sets variables for every test of the executable. In a
# sanitizer build every test runs with TESSEL_LOCK_CHECK=abort: a lock held
# across a join, a process start or a wait aborts it (a suite's own
# ENVIRONMENT may set the variable otherwise).
function(tessel_test_suite name)
  cmake_parse_arguments(ARG "SERIAL_INTEGRATION" "" "LIBS;ENVIRONMENT" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tessel_test_support GTest::gtest GTest::gmock)
  set(_variables "")
  if(TESSEL_SANITIZE)
    list(APPEND _variables TESSEL_LOCK_CHECK=abort)
  endif()
  list(APPEND _variables ${ARG_ENVIRONMENT})
  set(_environment "")
  if(_variables)
    set(_environment ENVIRONMENT "${_variables}")
  endif()
  gtest_discover_tests(${name}
    TEST_FILTER "-*Integration.*"
    TEST_LIST ${name}_unit_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit TIMEOUT 300 ${_environment})
  set(_serial "")
  if(ARG_SERIAL_INTEGRATION)
    set(_serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    TEST_FILTER "*Integration.*"
    TEST_LIST ${name}_integration_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS integration TIMEOUT 600 ${_serial} ${_environment})
endfunction()
