oss_fuzzer(http_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzz.cpp DEPS platform_http common_jaeger)
