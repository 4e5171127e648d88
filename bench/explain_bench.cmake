# Explaining the last literal of long and of shared (diamond) proofs.
add_executable(explain_bench ${CMAKE_CURRENT_LIST_DIR}/explain_bench.cpp)
target_link_libraries(explain_bench PRIVATE skav_reason skav_base)
