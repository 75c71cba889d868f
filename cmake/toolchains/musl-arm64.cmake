# Static Linux programs for 64-bit ARM (arm64), as the plain tarballs ship them:
# built against Debian 13's musl.
set(DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-aarch64.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
