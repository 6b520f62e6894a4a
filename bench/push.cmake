# push_bench: a generated image sent by `ruvictl image push` to loopback
# stand-ins, against curl sending the same layer file to the same store.
if(TARGET testsupport AND TARGET testimagestore AND TARGET ruvictl)
  add_executable(push_bench ${CMAKE_CURRENT_LIST_DIR}/push_bench.cpp)
  target_link_libraries(push_bench PRIVATE testsupport testimagestore)
  target_compile_definitions(push_bench PRIVATE RUVICTL_BINARY="$<TARGET_FILE:ruvictl>")
  add_dependencies(push_bench ruvictl)
endif()
