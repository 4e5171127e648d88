# The rate limiter's check with a full key table, beside the lookup it
# wraps (Google Benchmark).
find_package(benchmark REQUIRED)
add_executable(rate_limit_bench ${CMAKE_CURRENT_LIST_DIR}/rate_limit_bench.cpp)
target_link_libraries(rate_limit_bench PRIVATE skav_web skav_base benchmark::benchmark)
