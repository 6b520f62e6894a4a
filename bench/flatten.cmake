# Image flattening: Flatten of an OCI layout's linux/amd64 image against the
# floor of reading, hashing and decompressing the same blobs on one thread;
# and the generator of the test image it is measured on.
add_executable(bench_flatten ${CMAKE_CURRENT_LIST_DIR}/flatten.cpp)
target_link_libraries(bench_flatten PRIVATE imagestore dep_fmt)
set_target_properties(bench_flatten PROPERTIES OUTPUT_NAME flatten)
add_executable(bench_genimage ${CMAKE_CURRENT_LIST_DIR}/genimage.cpp)
target_link_libraries(bench_genimage PRIVATE imagestore dep_fmt dep_json)
set_target_properties(bench_genimage PROPERTIES OUTPUT_NAME genimage)
