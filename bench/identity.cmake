# Caller identity on the login-token path against a bare GET of the same record; needs a Redis
# (scripts/bench.sh starts one and passes OSS_BENCH_REDIS_ADDR).
add_executable(identity_bench ${CMAKE_SOURCE_DIR}/bench/identity_bench.cpp)
target_link_libraries(identity_bench PRIVATE common_utils common_redis platform_crypto platform_config platform_log)
