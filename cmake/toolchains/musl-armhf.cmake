# Static Linux programs for 32-bit ARM with hardware floating point
# (armhf), as the plain tarballs ship them: built against Debian 13's musl.
set(DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-armhf.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
