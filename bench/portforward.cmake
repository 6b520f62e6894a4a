# portforward_bench: bytes through `ruvictl port-forward` and the tunnel
# stand-in against the same bytes straight over loopback TCP.
if(TARGET cli AND TARGET testsupport)
  add_executable(portforward_bench ${CMAKE_CURRENT_LIST_DIR}/portforward_bench.cpp)
  target_link_libraries(portforward_bench PRIVATE cli testsupport)
  add_dependencies(portforward_bench ruvictl)
  target_compile_definitions(portforward_bench PRIVATE RUVICTL_BINARY="$<TARGET_FILE:ruvictl>")
endif()
