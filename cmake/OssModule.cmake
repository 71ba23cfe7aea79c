# oss_module(NAME <target>
#            [SOURCES ...]              library sources; none makes an INTERFACE library
#            [DEPS ...]                 public link dependencies (other modules, imported targets)
#            [PRIVATE_DEPS ...]         private link dependencies (C libraries stay behind the module)
#            [TESTS ...]                test sources; one gtest executable <target>_tests per fixture suffix
#            [TEST_DEPS ...])               (every suite links the test-support library platform_testing)
#
# A module's public headers live in include/ beside src/. Test files are grouped by what they need:
# *_test.cpp are pure, *_redistest.cpp need Redis, *_otlptest.cpp the OTLP receiver, and so on; the
# suffix becomes the ctest fixture the executable requires (see tests/CMakeLists.txt).
# Suite kinds that need more than one server (the kind's own first). Fixtures live in tests/fixtures.
set(OSS_SUITE_SERVERS_pg pg redis)
set(OSS_SUITE_SERVERS_e2e pg redis s3)
set(OSS_SUITE_SERVERS_hae2e pg redisha pgha s3)

# oss_add_suite(<exe> <kind>): registers a test executable as a ctest suite of a kind ("test" for pure
# suites, "<server>test" for suites that need that server's fixture) with the test environment.
function(oss_add_suite exe kind)
  add_test(NAME ${exe} COMMAND ${exe})
  set_tests_properties(${exe} PROPERTIES LABELS ${kind} TIMEOUT 600 ENVIRONMENT "${OSS_TEST_ENV}")
  if(NOT kind STREQUAL "test")
    # Server-backed suites get their server from a fixture; the environment carries its address.
    string(REGEX REPLACE "test$" "" server ${kind})
    # A suite kind that needs several servers lists them in OSS_SUITE_SERVERS_<kind>; the first
    # one names the kind's own server.
    set(servers ${server})
    if(DEFINED OSS_SUITE_SERVERS_${server})
      set(servers ${OSS_SUITE_SERVERS_${server}})
    endif()
    # Suites of one server share its state (the receiver's span list, say, or a server that a suite
    # stops and starts again): one at a time, for every server a suite uses.
    set(locks ${server} ${servers})
    list(REMOVE_DUPLICATES locks)
    set_tests_properties(${exe} PROPERTIES FIXTURES_REQUIRED "${servers}" RESOURCE_LOCK "${locks}")
  endif()
endfunction()

function(oss_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${M_NAME} STATIC ${M_SOURCES})
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  if(OSS_TESTS AND M_TESTS)
    set(groups "")
    foreach(src IN LISTS M_TESTS)
      get_filename_component(stem ${src} NAME_WE)
      string(REGEX MATCH "_[a-z0-9]*test$" suffix ${stem})
      string(SUBSTRING ${suffix} 1 -1 suffix)
      list(APPEND groups ${suffix})
      list(APPEND srcs_${suffix} ${src})
    endforeach()
    list(REMOVE_DUPLICATES groups)
    foreach(g IN LISTS groups)
      set(exe ${M_NAME}_${g}s)
      add_executable(${exe} ${srcs_${g}})
      target_link_libraries(${exe} PRIVATE ${M_NAME} ${M_TEST_DEPS} platform_testing GTest::gtest GTest::gmock GTest::gtest_main)
      set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      oss_add_suite(${exe} ${g})
    endforeach()
  endif()
endfunction()
