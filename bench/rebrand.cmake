# Working copy: tree copy against cp -r, and rebranding throughput. Run by hand, not by ctest:
#   build/bench/bench_rebrand [copy|rebrand]   (both when no argument is given)
add_executable(bench_rebrand ${CMAKE_CURRENT_LIST_DIR}/rebrand_bench.cpp)
target_link_libraries(bench_rebrand PRIVATE tvcr::rebrand)
