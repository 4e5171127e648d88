# Bytes per historical index state, before and after compression, on a
# generated 10,000-page vault.
add_executable(history_size_bench ${CMAKE_CURRENT_LIST_DIR}/history_size_bench.cpp)
target_link_libraries(history_size_bench PRIVATE skav_vault skav_history)
target_compile_definitions(history_size_bench PRIVATE SKAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
