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
# A GoogleTest executable whose cases are registered with CTest one by one.
include(GoogleTest)
function(kelpwave_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${T_NAME} ${T_SOURCES})
  target_link_libraries(test_${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(test_${T_NAME} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "KELPWAVE_BINARY=$<TARGET_FILE:kelpwave-gateway>")
endfunction()
