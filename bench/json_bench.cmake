# Reading and writing a generated ~50 MB document of page records.
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_link_libraries(json_bench PRIVATE skav_base_json)
target_include_directories(json_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
