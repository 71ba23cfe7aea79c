oss_fuzzer(consul_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/consul_fuzz.cpp DEPS platform_consul common_consul platform_config)
