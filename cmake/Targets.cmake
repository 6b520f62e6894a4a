# ruvictl_library(<name> SOURCES ... DEPS ...): one static library per source
# directory, included as <area>/<file>.h from src/.
function(ruvictl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# ruvictl_test(<name> SOURCES ... DEPS ... [PROPERTIES ...]): one GoogleTest
# binary; each test case becomes a CTest test with the given test properties.
function(ruvictl_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    RUVICTL_BINARY="$<TARGET_FILE:ruvictl>"
    RUVICTL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Each case carries its binary's name as a label (ctest -L base_test).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES LABELS ${name} ${A_PROPERTIES})
endfunction()

# Executables link the C++ runtime statically: loading libstdc++ as a shared
# library costs more at start than everything ruvictl itself does.
function(ruvictl_static_runtime target)
  if(NOT RUVICTL_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
