add_executable(multipart_bench ${CMAKE_SOURCE_DIR}/bench/multipart_bench.cpp)
target_link_libraries(multipart_bench PRIVATE platform_multipart benchmark::benchmark benchmark::benchmark_main)
