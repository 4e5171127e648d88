# Index build and query times on a generated 10,000-page vault, against rg.
add_executable(search_bench ${CMAKE_CURRENT_LIST_DIR}/search_bench.cpp)
target_link_libraries(search_bench PRIVATE skav_search skav_search_index)
target_compile_definitions(search_bench PRIVATE SKAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
