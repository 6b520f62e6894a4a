# pull_bench: a generated base image pulled from a local registry through
# pullBase, against skopeo copying the same image to an OCI layout.
if(TARGET registry AND TARGET testsupport)
  add_executable(pull_bench ${CMAKE_CURRENT_LIST_DIR}/pull_bench.cpp)
  target_link_libraries(pull_bench PRIVATE registry testsupport dep_fmt)
endif()
