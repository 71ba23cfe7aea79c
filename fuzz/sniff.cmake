oss_fuzzer(sniff_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/sniff_fuzz.cpp DEPS platform_sniff)
