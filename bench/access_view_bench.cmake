# What an HTML view pays to learn what its reader may see, on a 10,000-page
# vault: the kept tables beside a full walk over a warm cache (Google
# Benchmark).
find_package(benchmark REQUIRED)
add_executable(access_view_bench ${CMAKE_CURRENT_LIST_DIR}/access_view_bench.cpp)
target_link_libraries(access_view_bench PRIVATE skav_web skav_base benchmark::benchmark)
