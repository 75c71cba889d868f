# Linux programs for 32-bit ARM with hardware floating point (armhf) as we
# ship them: built against Debian 11's C library.
set(DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-armhf.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian11.cmake)
