# Stands in for the browser tests when the build found no Node.js.
if(NOT "$ENV{TESSEL_REQUIRE_ALL}" STREQUAL "" AND NOT "$ENV{TESSEL_REQUIRE_ALL}" STREQUAL "0")
  message(FATAL_ERROR "cannot run here (TESSEL_REQUIRE_ALL): node is not installed (run scripts/setup)")
endif()
message("e2e skipped: node is not installed (run scripts/setup)")
