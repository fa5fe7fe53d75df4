# One GoogleTest executable per source folder. Suites whose name ends in
# "Integration" use real processes, X, ffmpeg or PAM and carry that label;
# the rest are unit tests. SERIAL_INTEGRATION runs the integration tests of
# the executable alone: for real-time chains (audio server, encoder, capture
# program) whose start-up times a fully loaded machine stretches too far.
# SERIAL_FILTER (a GoogleTest filter of integration tests) runs those tests
# alone: tests that load the whole machine or change it (storms, PAM users).
# ENVIRONMENT sets variables for every test of the executable. In a
# sanitizer build every test runs with TESSEL_LOCK_CHECK=abort: a lock held
# across a join, a process start or a wait aborts it (a suite's own
# ENVIRONMENT may set the variable otherwise).
#
# Test files are compiled with -Og: optimising the long test bodies that
# GoogleTest's macros expand to, under the sanitizers, took most of the
# build's time (a test file 30 s at -O2, 11 s at -Og), while the code under
# test keeps the build type's optimisation. -Og still runs the flow analysis
# that the uninitialised-use warnings need. GoogleTest and the POCO headers
# most tests use are compiled once per executable as a precompiled header;
# the top level tells ccache that this is safe to cache.
#
# Test executables are linked at a fixed address (not position-independent):
# CTest starts one process per test, well over a thousand per run, and a
# sanitizer build's position-independent test executable carries about half
# a million relocations (six times a plain build's: the sanitizers' data on
# every global) that the loader applies at every start, a tenth to a fifth
# of a short test's time there. The libraries under test are still compiled
# as position-independent code, as the server's shared library needs them.
set(TESSEL_TEST_PRECOMPILED_HEADERS
  <gtest/gtest.h>
  <Poco/AutoPtr.h> <Poco/Exception.h> <Poco/File.h> <Poco/Logger.h> <Poco/Path.h> <Poco/Process.h>
  <Poco/JSON/Object.h> <Poco/JSON/Parser.h>
  <Poco/Net/HTTPClientSession.h> <Poco/Net/HTTPRequest.h> <Poco/Net/HTTPResponse.h>
  <Poco/Net/HTTPRequestHandler.h> <Poco/Net/HTTPServerRequest.h> <Poco/Net/HTTPServerResponse.h>
  <Poco/Net/NetException.h> <Poco/Net/ServerSocket.h> <Poco/Net/SocketAddress.h>
  <Poco/Net/StreamSocket.h> <Poco/Net/WebSocket.h>
  <Poco/Util/LayeredConfiguration.h> <Poco/Util/XMLConfiguration.h>
  <atomic> <chrono> <functional> <map> <memory> <mutex> <string> <thread> <vector>)

function(tessel_test_suite name)
  cmake_parse_arguments(ARG "SERIAL_INTEGRATION" "SERIAL_FILTER" "LIBS;ENVIRONMENT" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tessel_test_support GTest::gtest GTest::gmock)
  target_compile_options(${name} PRIVATE -Og -fno-pie)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(${name} PRIVATE -no-pie)
  target_precompile_headers(${name} PRIVATE ${TESSEL_TEST_PRECOMPILED_HEADERS})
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
  set(_integration "*Integration.*")
  if(ARG_SERIAL_FILTER)
    set(_integration "*Integration.*-${ARG_SERIAL_FILTER}")
    gtest_discover_tests(${name}
      TEST_FILTER "${ARG_SERIAL_FILTER}"
      TEST_LIST ${name}_serial_tests
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS integration TIMEOUT 600 RUN_SERIAL TRUE ${_environment})
  endif()
  gtest_discover_tests(${name}
    TEST_FILTER "${_integration}"
    TEST_LIST ${name}_integration_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS integration TIMEOUT 600 ${_serial} ${_environment})
endfunction()
