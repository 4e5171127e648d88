# The web history API's diff and page jobs beside `skav diff` and
# `skav history page` on a generated vault with 100 snapshots
# (history_jobs_bench.sh).
add_executable(history_jobs_bench ${CMAKE_CURRENT_LIST_DIR}/history_jobs_bench.cpp)
target_link_libraries(history_jobs_bench PRIVATE skav_web)
add_dependencies(history_jobs_bench skav)
