# Passkey sign-in: ES256 assertion checks per second (beside `openssl
# speed ecdsap256`) and the authentication start route over 100 users,
# served in-process for wrk (bench/passkey_bench.sh runs both).
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
add_executable(passkey_bench ${CMAKE_CURRENT_LIST_DIR}/passkey_bench.cpp)
target_link_libraries(passkey_bench PRIVATE skav_web skav_user skav_http OpenSSL::Crypto)
