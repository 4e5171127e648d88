# Frame times of the terminal viewer: draw plus diff at 200x50 over a
# 1,000-line and a 20,000-line page, headless.
add_executable(view_bench ${CMAKE_CURRENT_LIST_DIR}/view_bench.cpp)
target_link_libraries(view_bench PRIVATE skav_view)
target_include_directories(view_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
