# Project-wide helpers: one static library per module, one executable per test.

add_library(tvcr_options INTERFACE)
target_compile_options(tvcr_options INTERFACE -Wall -Wextra $<$<BOOL:${TVCR_WERROR}>:-Werror>)
target_include_directories(tvcr_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
# No path of the build machine in the binary: source locations (fatal reports) read
# "src/settings/settings.cpp". The second form covers compilers called with relative paths
# (as ccache's base_dir makes them).
file(RELATIVE_PATH tvcr_source_from_build ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/$" "" tvcr_source_from_build "${tvcr_source_from_build}")
target_compile_options(tvcr_options INTERFACE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                       $<$<BOOL:${tvcr_source_from_build}>:-ffile-prefix-map=${tvcr_source_from_build}/=>)
if(TVCR_SANITIZE)
  target_compile_options(tvcr_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tvcr_options INTERFACE -fsanitize=address,undefined)
endif()
if(TVCR_FUZZ)
  target_compile_options(tvcr_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(tvcr_options INTERFACE -fsanitize=address,undefined)
endif()

# tvcr_module(<name> SOURCES ... [DEPS ...]) -> static library tvcr_<name>, alias tvcr::<name>
function(tvcr_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tvcr_${name} STATIC ${M_SOURCES})
  add_library(tvcr::${name} ALIAS tvcr_${name})
  target_link_libraries(tvcr_${name} PUBLIC tvcr_options ${M_DEPS})
endfunction()

# tvcr_test(<name> SOURCES ... [DEPS ...]) -> GoogleTest executable registered with CTest
function(tvcr_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE tvcr_options ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE TVCR_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# tvcr_fuzz(<name> SOURCES ... [DEPS ...]) -> libFuzzer executable fuzz_<name>
function(tvcr_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE tvcr_options ${F_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
