# The graph index laid out at build time: layout cost and bytes added.
add_executable(graph_layout_bench ${CMAKE_CURRENT_LIST_DIR}/graph_layout_bench.cpp)
target_link_libraries(graph_layout_bench PRIVATE skav_graph skav_site)
target_include_directories(graph_layout_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
