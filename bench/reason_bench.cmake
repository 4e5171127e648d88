add_executable(reason_bench ${CMAKE_CURRENT_LIST_DIR}/reason_bench.cpp)
target_link_libraries(reason_bench PRIVATE torvane_core)
