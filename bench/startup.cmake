# Process start: ruvictl's offline commands against a minimal C++ program
# built with the same compiler and flags.
add_executable(bench_minimal ${CMAKE_CURRENT_LIST_DIR}/minimal.cpp)
ruvictl_static_runtime(bench_minimal)
add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(bench_startup PRIVATE dep_fmt)
target_compile_definitions(bench_startup PRIVATE
  RUVICTL_BINARY="$<TARGET_FILE:ruvictl>" MINIMAL_BINARY="$<TARGET_FILE:bench_minimal>" RUVICTL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
