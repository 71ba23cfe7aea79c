oss_fuzzer(db_select_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/db_select_fuzz.cpp DEPS common_db)
