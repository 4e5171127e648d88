# Replaying a real editing trace into the live document, side by side with
# yjs (bench/crdt_bench.sh runs both and prints the ratios).
add_executable(crdt_bench ${CMAKE_CURRENT_LIST_DIR}/crdt_bench.cpp)
target_link_libraries(crdt_bench PRIVATE skav_crdt)
