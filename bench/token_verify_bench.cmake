# Agent-token and delegated-token checks beside a bare libsodium
# verification loop over the same key and message sizes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_executable(token_verify_bench ${CMAKE_CURRENT_LIST_DIR}/token_verify_bench.cpp)
target_link_libraries(token_verify_bench PRIVATE skav_user PkgConfig::BENCH_SODIUM)
