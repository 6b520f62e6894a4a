# Every dependency comes from Debian packages. Libraries that ship static
# archives are linked statically (process start is part of the product);
# libcurl and libarchive are loaded on first use by src/base.
find_package(Threads REQUIRED)

function(ruvictl_static_lib var name)
  find_library(${var} NAMES lib${name}.a REQUIRED)
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

ruvictl_static_lib(RUVI_YAML_CPP yaml-cpp)
ruvictl_static_lib(RUVI_RE2 re2)
ruvictl_static_lib(RUVI_CRYPTO crypto)
ruvictl_static_lib(RUVI_SSL ssl)
ruvictl_static_lib(RUVI_ZSTD zstd)
ruvictl_static_lib(RUVI_Z z)

add_library(dep_yaml INTERFACE)
target_link_libraries(dep_yaml INTERFACE ${RUVI_YAML_CPP})
add_library(dep_re2 INTERFACE)
target_link_libraries(dep_re2 INTERFACE ${RUVI_RE2} Threads::Threads)
add_library(dep_crypto INTERFACE)
target_link_libraries(dep_crypto INTERFACE ${RUVI_CRYPTO} ${CMAKE_DL_LIBS} Threads::Threads)
add_library(dep_ssl INTERFACE)
# libcrypto named again after libssl: a static archive resolves only what
# comes before it on the link line.
target_link_libraries(dep_ssl INTERFACE ${RUVI_SSL} ${RUVI_CRYPTO} dep_crypto)
add_library(dep_zstd INTERFACE)
target_link_libraries(dep_zstd INTERFACE ${RUVI_ZSTD})
add_library(dep_zlib INTERFACE)
target_link_libraries(dep_zlib INTERFACE ${RUVI_Z})
# {fmt} compiled once into a static library of ours: no shared library to
# load at start, and no header-only cost in every file (cmake/fmt.cpp).
add_library(dep_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt.cpp)
# nlohmann/json and Boost (Asio, Beast) are header-only.
add_library(dep_json INTERFACE)
add_library(dep_boost INTERFACE)
# The curl and archive headers only: the libraries are opened with dlopen.
find_path(RUVI_CURL_INCLUDE curl/curl.h REQUIRED)
find_path(RUVI_ARCHIVE_INCLUDE archive.h REQUIRED)
add_library(dep_curl_headers INTERFACE)
target_include_directories(dep_curl_headers INTERFACE ${RUVI_CURL_INCLUDE})
add_library(dep_archive_headers INTERFACE)
target_include_directories(dep_archive_headers INTERFACE ${RUVI_ARCHIVE_INCLUDE})

if(RUVICTL_TESTS OR RUVICTL_BENCH)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(RUVICTL_BENCH)
  find_package(benchmark REQUIRED)
endif()
