# Read by CTest after the discovered tests of this folder (their names are in
# the discovery's test list): the suites that add an account to the machine
# run alone.
foreach(_test IN LISTS test_userspace_integration_tests)
  if(_test MATCHES "^UserSpaceOtherAccountIntegration\\.")
    set_tests_properties("${_test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
