# Process-local cache: get and set against a std::unordered_map under one std::mutex, one and four threads.
add_executable(cache_bench ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cpp)
target_link_libraries(cache_bench PRIVATE platform_cache benchmark::benchmark benchmark::benchmark_main)
