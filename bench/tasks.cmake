# Loading the largest lab the limits allow: in process (LoadDir) and as a
# whole `ruvictl lab validate` run.
add_executable(tasks_bench ${CMAKE_CURRENT_LIST_DIR}/tasks_bench.cpp)
target_link_libraries(tasks_bench PRIVATE labsdk_tasks benchmark::benchmark)
target_compile_definitions(tasks_bench PRIVATE RUVICTL_BINARY="$<TARGET_FILE:ruvictl>")
add_dependencies(tasks_bench ruvictl)
