# Cross-builds Linux programs for 32-bit ARM with hardware floating point
# (Debian's armhf).
set(LINUX_ARCH armv7l)
set(GNU_TRIPLET arm-linux-gnueabihf)
set(QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
