oss_fuzzer(token_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/token_fuzz.cpp DEPS common_utils)
