# Page AST build and JSON write over a generated vault, one core, and over
# hostile pages at growing sizes to show the cost stays linear.
add_executable(ast_bench ${CMAKE_CURRENT_LIST_DIR}/ast_bench.cpp)
target_link_libraries(ast_bench PRIVATE skav_hooks)
target_compile_definitions(ast_bench PRIVATE SKAV_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
