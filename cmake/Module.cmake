# kelpwave_module(NAME <module> [SOURCES ...] [DEPS ...])
# One static library per module, target kw_<module>; headers are included as "<module>/x.h".
# Every executable that links the module asks the linker for kelpwave_startup_<module>, the
# symbol of the module's start-up step when it declares one (startup/startup.h), so that the
# step's object file is linked although nothing calls into it. Modules without a step leave
# the symbol undefined, which costs nothing.
function(kelpwave_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(kw_${M_NAME} STATIC ${M_SOURCES})
    target_include_directories(kw_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kw_${M_NAME} PUBLIC ${M_DEPS})
  else()
    add_library(kw_${M_NAME} INTERFACE)
    target_include_directories(kw_${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kw_${M_NAME} INTERFACE ${M_DEPS})
  endif()
  target_link_options(kw_${M_NAME} INTERFACE "LINKER:--undefined=kelpwave_startup_${M_NAME}")
endfunction()

# kelpwave_test(NAME <name> SOURCES ... DEPS ...)
# A GoogleTest executable whose cases are registered with CTest one by one. Its main
# (tests/support/test_main.cpp) gives the program a scratch $TMPDIR, removed at its end.
include(GoogleTest)
function(kelpwave_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${T_NAME} ${T_SOURCES})
  target_link_libraries(test_${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock)
  target_sources(test_${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_include_directories(test_${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(test_${T_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "KELPWAVE_BINARY=$<TARGET_FILE:kelpwave-gateway>")
endfunction()

# kelpwave_fuzzer(NAME <name> SOURCES ... [DEPS ...] CORPUS <dir>)
# A fuzz target fuzz_<name> in <build>/fuzz/: its sources define LLVMFuzzerTestOneInput. With
# KELPWAVE_FUZZ=ON (a clang build of its own, see `make fuzz`) it is a libFuzzer binary;
# otherwise a small main replays the files and directories it is given. Either way CTest
# replays the seed corpus <dir>, kept in the repository, as the test fuzz_<name>. The target
# joins `fuzzers`, and <build>/fuzz/fuzz_<name>.corpus names the corpus for scripts/fuzz.
add_custom_target(fuzzers)
function(kelpwave_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  add_executable(fuzz_${F_NAME} ${F_SOURCES})
  target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_DEPS})
  target_include_directories(fuzz_${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(fuzz_${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(KELPWAVE_FUZZ)
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
    # -runs=0: every seed once, and nothing is written back into the corpus.
    add_test(NAME fuzz_${F_NAME} COMMAND fuzz_${F_NAME} -runs=0 ${corpus})
  else()
    target_sources(fuzz_${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    add_test(NAME fuzz_${F_NAME} COMMAND fuzz_${F_NAME} ${corpus})
  endif()
  add_dependencies(fuzzers fuzz_${F_NAME})
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/fuzz_${F_NAME}.corpus "${corpus}\n")
endfunction()
