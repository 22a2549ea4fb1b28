# Working copy: tree copy against cp -r, and rebranding throughput; the static index that start-up
# builds after the copy. Run by hand, not by ctest:
#   build/bench/bench_rebrand [copy|rebrand|index|index-100k]   (copy and rebrand when no argument)
add_executable(bench_rebrand ${CMAKE_CURRENT_LIST_DIR}/rebrand_bench.cpp)
target_link_libraries(bench_rebrand PRIVATE tvcr::rebrand tvcr::spa)
