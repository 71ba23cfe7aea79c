oss_fuzzer(multipart_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/multipart_fuzz.cpp DEPS platform_multipart)
