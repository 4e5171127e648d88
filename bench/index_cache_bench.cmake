# Writing and reading the index cache of a generated 10,000-page vault.
add_executable(index_cache_bench ${CMAKE_CURRENT_LIST_DIR}/index_cache_bench.cpp)
target_link_libraries(index_cache_bench PRIVATE skav_types)
