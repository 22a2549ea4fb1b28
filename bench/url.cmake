add_executable(bench_url ${CMAKE_CURRENT_LIST_DIR}/url_bench.cpp
                         ${PROJECT_SOURCE_DIR}/tests/url/json.cpp)
target_include_directories(bench_url PRIVATE ${PROJECT_SOURCE_DIR}/tests/url)
target_compile_definitions(bench_url PRIVATE TVCR_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
target_link_libraries(bench_url PRIVATE tvcr::url benchmark::benchmark benchmark::benchmark_main)
