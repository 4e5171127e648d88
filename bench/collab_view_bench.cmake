# The server of bench/collab_view_bench.sh.
add_executable(collab_view_server ${CMAKE_CURRENT_LIST_DIR}/collab_view_server.cpp)
target_link_libraries(collab_view_server PRIVATE skav_web skav_http skav_vault skav_user)
