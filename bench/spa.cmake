add_executable(bench_spa ${CMAKE_CURRENT_LIST_DIR}/spa_bench.cpp)
target_link_libraries(bench_spa PRIVATE tvcr::spa benchmark::benchmark benchmark::benchmark_main)
