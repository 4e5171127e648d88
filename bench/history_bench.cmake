# Snapshot, query and history-command times on a generated 10,000-page
# vault with 100 snapshots.
add_executable(history_bench ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp)
target_link_libraries(history_bench PRIVATE skav_history)
target_compile_definitions(history_bench PRIVATE SKAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               SKAV_BINARY="$<TARGET_FILE:skav>")
add_dependencies(history_bench skav)
