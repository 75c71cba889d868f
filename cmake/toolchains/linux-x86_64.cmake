# Cross-builds Linux programs for 64-bit x86 (Debian's amd64), on any build
# machine with that cross compiler; on an amd64 machine it is the machine's own.
set(LINUX_ARCH x86_64)
set(GNU_TRIPLET x86_64-linux-gnu)
set(QEMU_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
