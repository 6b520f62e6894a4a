# Writes the version.cpp of a test build of ruvictl: the main build's
# settings, with the test release site, the test keys and its own version.
#   cmake -DVERSION=... -DOUT=... -DTEMPLATE=... -DBUILD_SETTINGS=... -DRELEASE_SETTINGS=... -P variant.cmake
include(${BUILD_SETTINGS})
include(${RELEASE_SETTINGS})
set(RUVICTL_VERSION ${VERSION})
configure_file(${TEMPLATE} ${OUT} @ONLY)
