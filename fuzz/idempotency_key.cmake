oss_fuzzer(idempotency_key_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/idempotency_key_fuzz.cpp
           ${CMAKE_SOURCE_DIR}/oss/service/src/idempotency_key.cpp DEPS platform_record)
target_include_directories(idempotency_key_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/oss/service/include)
