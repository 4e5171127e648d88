# Rendering a page-like template for 10,000 generated page contexts, beside
# python3-jinja2 rendering the same template and contexts.
add_executable(template_bench ${CMAKE_CURRENT_LIST_DIR}/template_bench.cpp)
target_link_libraries(template_bench PRIVATE skav_template skav_base_json Threads::Threads)
target_compile_definitions(template_bench PRIVATE SKAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
