# Hook process costs: a trivial lifecycle hook against `sh -c true` run
# directly, persistent-hook round trips of 10 KB and 10 MiB pages, and a
# build-sized run of 10,000 pages through one persistent transform hook.
add_executable(hooks_bench ${CMAKE_CURRENT_LIST_DIR}/hooks_bench.cpp)
target_link_libraries(hooks_bench PRIVATE skav_hooks)
