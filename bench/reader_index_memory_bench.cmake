# The memory a reader's own index takes beside the index in service.
add_executable(reader_index_memory_bench ${CMAKE_CURRENT_LIST_DIR}/reader_index_memory_bench.cpp)
target_link_libraries(reader_index_memory_bench PRIVATE skav_engine skav_vault)
