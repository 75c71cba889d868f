# Cross-builds Linux programs for 64-bit ARM (Debian's arm64).
set(LINUX_ARCH aarch64)
set(GNU_TRIPLET aarch64-linux-gnu)
set(QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
