# Page rendering over the generated vault: our renderer on one core beside
# cmark-gfm's own HTML writer (the floor), then across every core.
add_executable(render_bench ${CMAKE_CURRENT_LIST_DIR}/render_bench.cpp)
target_link_libraries(render_bench PRIVATE skav_render skav_scanner skav_graph skav_base)
target_compile_definitions(render_bench PRIVATE SKAV_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
find_library(CMARK_GFM_BENCH_LIB NAMES cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXT_BENCH_LIB NAMES cmark-gfm-extensions REQUIRED)
target_link_libraries(render_bench PRIVATE ${CMARK_GFM_EXT_BENCH_LIB} ${CMARK_GFM_BENCH_LIB})
