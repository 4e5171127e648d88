# Rendering real text (a book with its authors' HTML, the machine's own
# Markdown) beside cmark-gfm, and beside the whole-page cleaning.
add_executable(real_text_bench ${CMAKE_CURRENT_LIST_DIR}/real_text_bench.cpp)
target_link_libraries(real_text_bench PRIVATE skav_render skav_markdown skav_base)
target_compile_definitions(real_text_bench PRIVATE SKAV_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(real_text_bench PRIVATE ${CMARK_GFM_EXT_BENCH_LIB} ${CMARK_GFM_BENCH_LIB})
