# The server of bench/http_bench.sh.
add_executable(http_server_bench ${CMAKE_CURRENT_LIST_DIR}/http_server_bench.cpp)
target_link_libraries(http_server_bench PRIVATE skav_web skav_http)
