# Static Linux programs for 64-bit x86 (amd64), as the plain tarballs ship them:
# built against Debian 13's musl.
set(DEBIAN_ARCH amd64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-x86_64.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
