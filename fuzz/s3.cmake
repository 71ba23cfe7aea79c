oss_fuzzer(s3_error_reply_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/s3_error_reply_fuzz.cpp DEPS platform_s3)
