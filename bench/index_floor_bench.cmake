# The search index build of a first index without the scan, and Xapian alone
# writing the same postings, beside rg (and, given a skav, its whole
# `index --no-cache` beside that floor).
add_executable(index_floor_bench ${CMAKE_CURRENT_LIST_DIR}/index_floor_bench.cpp)
target_link_libraries(index_floor_bench PRIVATE skav_scanner skav_search_index PkgConfig::XAPIAN)
target_compile_definitions(index_floor_bench PRIVATE SKAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
