# HTTP front under load: the bench server on the real service stack, and a client that holds many idle
# keep-alive connections. scripts/bench.sh drives them with wrk against an nginx reference.
add_executable(http_bench_server ${CMAKE_CURRENT_LIST_DIR}/http_bench_server.cpp)
target_link_libraries(http_bench_server PRIVATE common_http common_jaeger)
add_executable(idle_connections ${CMAKE_CURRENT_LIST_DIR}/idle_connections.cpp)
