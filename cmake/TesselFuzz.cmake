# libFuzzer build: every folder library is compiled with coverage feedback and
# AddressSanitizer/UndefinedBehaviorSanitizer; only the fuzz executables link
# libFuzzer's own main. Included from the top level when TESSEL_FUZZ is on.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TESSEL_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
endif()
if(TESSEL_SANITIZE)
  message(FATAL_ERROR "TESSEL_FUZZ brings its own sanitizers; leave TESSEL_SANITIZE empty")
endif()
# -O1: the usual fuzzing trade of speed for build time and clearer reports.
add_compile_options(-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=all -gline-tables-only)
add_link_options(-fsanitize=address,undefined)

# One fuzz target: fuzz/<name>.cpp linked with LIBS, and a CTest entry
# (label fuzz) that runs it once over each input of its seed corpus,
# fuzz/corpus/<name>/, as a regression check.
function(tessel_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp" ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(_corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  if(NOT IS_DIRECTORY "${_corpus}")
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus in ${_corpus}")
  endif()
  # -runs=0 executes the corpus and stops; a crash, leak or sanitizer
  # report fails the test.
  add_test(NAME fuzz.${name} COMMAND ${name} -runs=0 "${_corpus}")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  set_property(GLOBAL APPEND PROPERTY TESSEL_FUZZ_TARGETS ${name})
endfunction()
