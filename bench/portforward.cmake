# portforward_bench: bytes through a port forward and the tunnel stand-in
# against the same bytes straight over loopback TCP. portforward_forwarder
# is the forwarding process it measures.
if(TARGET cli AND TARGET testsupport)
  add_executable(portforward_forwarder ${CMAKE_CURRENT_LIST_DIR}/portforward_forwarder.cpp)
  target_link_libraries(portforward_forwarder PRIVATE cli)
  ruvictl_static_runtime(portforward_forwarder)
  add_executable(portforward_bench ${CMAKE_CURRENT_LIST_DIR}/portforward_bench.cpp)
  target_link_libraries(portforward_bench PRIVATE cli testsupport)
  add_dependencies(portforward_bench portforward_forwarder)
  target_compile_definitions(portforward_bench PRIVATE FORWARDER="$<TARGET_FILE:portforward_forwarder>")
endif()
