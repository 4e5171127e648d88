# The static build's load of a vault's history: the snapshots and states
# read, then each state's records by page and by link target, which the
# pages wait for (history_load_bench <vault> [rounds]).
add_executable(history_load_bench ${CMAKE_CURRENT_LIST_DIR}/history_load_bench.cpp)
target_link_libraries(history_load_bench PRIVATE skav_site skav_base)
