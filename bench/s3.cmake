# The object-store side of an upload with the project's S3 client, N concurrent clients, against a bare
# PUT (scripts/bench.sh, section s3, runs it against a throw-away Ceph RGW); the work the service owes
# an upload besides the store's is done directly on its Redis and PostgreSQL (the bare connection).
add_executable(s3_bench ${CMAKE_CURRENT_LIST_DIR}/s3_bench.cpp)
target_link_libraries(s3_bench PRIVATE platform_s3 platform_redis platform_pg)
