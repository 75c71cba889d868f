# Linux programs for 64-bit ARM (arm64) as we ship them: built against Debian 11's C
# library.
set(DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-aarch64.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian11.cmake)
