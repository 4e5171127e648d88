# The flush of one edited live page and the recovery of 50 logs, in
# process, beside `skav index` after the same edit (flush_bench.sh).
add_executable(flush_bench ${CMAKE_CURRENT_LIST_DIR}/flush_bench.cpp)
target_link_libraries(flush_bench PRIVATE skav_collab skav_vault skav_history skav_base)
add_dependencies(flush_bench skav)
