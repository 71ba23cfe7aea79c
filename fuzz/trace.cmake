oss_fuzzer(trace_headers_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_headers_fuzz.cpp DEPS platform_trace)
