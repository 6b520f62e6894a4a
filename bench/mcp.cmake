# Tool-call latency of `ruvictl mcp`: many calls over one connection.
add_executable(bench_mcp ${CMAKE_CURRENT_LIST_DIR}/mcp.cpp)
target_link_libraries(bench_mcp PRIVATE dep_fmt)
target_compile_definitions(bench_mcp PRIVATE
  RUVICTL_BINARY="$<TARGET_FILE:ruvictl>" RUVICTL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(bench_mcp ruvictl)
