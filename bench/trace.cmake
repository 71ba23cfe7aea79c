# Span hot-path costs: start + end on a recording span, attribute writes, propagation, OTLP encoding.
add_executable(trace_bench ${CMAKE_CURRENT_LIST_DIR}/trace_bench.cpp)
target_link_libraries(trace_bench PRIVATE platform_trace benchmark::benchmark benchmark::benchmark_main)
