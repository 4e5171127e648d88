# Whole-vault scan throughput, one thread and all cores, beside ripgrep.
add_executable(scan_bench ${CMAKE_CURRENT_LIST_DIR}/scan_bench.cpp)
target_link_libraries(scan_bench PRIVATE skav_scanner)
target_compile_definitions(scan_bench PRIVATE SKAV_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
