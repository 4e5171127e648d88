# The site context, pages list and page renders of the default theme over
# the generated 10,000-page vault.
add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
target_link_libraries(engine_bench PRIVATE skav_engine skav_config)
target_compile_definitions(engine_bench PRIVATE SKAV_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}"
                                                SKAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
