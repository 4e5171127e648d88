# `skav search --json` called in process through the query library, the
# anchor of the web search API's benchmark (bench/api_bench.sh).
add_executable(api_search_bench ${CMAKE_CURRENT_LIST_DIR}/api_search_bench.cpp)
target_link_libraries(api_search_bench PRIVATE skav_query skav_base)
