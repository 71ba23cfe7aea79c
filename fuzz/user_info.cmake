oss_fuzzer(user_info_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/user_info_fuzz.cpp DEPS common_utils)
