add_executable(db_bench ${CMAKE_SOURCE_DIR}/bench/db_bench.cpp)
target_link_libraries(db_bench PRIVATE common_db common_redis platform_redis platform_crypto platform_http platform_trace benchmark::benchmark)
target_compile_definitions(db_bench PRIVATE OSS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
