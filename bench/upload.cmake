# upload_bench: a lab file through UploadLabFile to the loopback object store.
if(TARGET labsdk_client AND TARGET testsupport)
  add_executable(upload_bench ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp)
  target_link_libraries(upload_bench PRIVATE labsdk_client testsupport)
endif()
