# Helpers shared by every component's CMakeLists.txt.
include_guard(GLOBAL)

# qul_test(NAME n SOURCES ... [LIBS ...] [LABELS unit|integration|slow] [TIMEOUT s] [OWN_MAIN])
# One GoogleTest executable; every test case becomes a CTest test with the labels.
# OWN_MAIN: the sources bring their own main() (for tests that re-run themselves as children).
function(qul_test)
  if(NOT QUL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "OWN_MAIN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qul_testsupport GTest::gmock GTest::gtest)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "QUL_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QUL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# qul_benchmark(NAME n SOURCES ... [LIBS ...]) - built only with QUL_BENCHMARKS.
function(qul_benchmark)
  if(NOT QUL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# qul_fuzzer(NAME n SOURCES ... [LIBS ...]) - libFuzzer target, built only with QUL_FUZZ.
function(qul_fuzzer)
  if(NOT QUL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()
