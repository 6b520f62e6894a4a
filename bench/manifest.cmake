# Parse of a large lab manifest.
add_executable(manifest_bench ${CMAKE_CURRENT_LIST_DIR}/manifest_bench.cpp)
target_link_libraries(manifest_bench PRIVATE labsdk_manifest benchmark::benchmark_main)
