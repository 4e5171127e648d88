# The web search of a reader from whom a page is hidden, beside one who
# sees the whole vault (search_index::UnseenPaths).
add_executable(unseen_search_bench ${CMAKE_CURRENT_LIST_DIR}/unseen_search_bench.cpp)
target_link_libraries(unseen_search_bench PRIVATE skav_query skav_base)
