# The tree gumbo reads from an HTML fragment, for render_output_diff.sh.
add_executable(html_tree ${CMAKE_CURRENT_LIST_DIR}/html_tree.cpp)
target_link_libraries(html_tree PRIVATE skav_base)
find_library(GUMBO_BENCH_LIB NAMES gumbo REQUIRED)
find_path(GUMBO_BENCH_INCLUDE NAMES gumbo.h REQUIRED)
target_include_directories(html_tree PRIVATE ${GUMBO_BENCH_INCLUDE})
target_link_libraries(html_tree PRIVATE ${GUMBO_BENCH_LIB})
target_include_directories(html_tree PRIVATE ${PROJECT_SOURCE_DIR}/tests)
