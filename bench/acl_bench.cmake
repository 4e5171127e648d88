# Access decisions: a cache miss beside the reasoning it wraps, a hit beside
# a miss, and a warm 10,000-page listing (Google Benchmark).
find_package(benchmark REQUIRED)
add_executable(acl_bench ${CMAKE_CURRENT_LIST_DIR}/acl_bench.cpp)
target_link_libraries(acl_bench PRIVATE skav_acl skav_base benchmark::benchmark)
