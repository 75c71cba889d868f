# Builds Linux programs for DEBIAN_ARCH against Debian 11's C library
# (glibc 2.31), headers and start files rather than the build machine's, so
# that they need no symbol version newer than glibc 2.17 and run on every
# Linux still supported. The including toolchain file has chosen the cross
# compiler (linux-gnu.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QEMU_ARCH}-static -L ${CMAKE_SYSROOT})
unset(CMAKE_FIND_ROOT_PATH)  # the sysroot alone

# --sysroot alone leaves Debian's gcc taking the start files (Scrt1.o,
# crti.o) and the first libraries from the machine's own multiarch folders;
# -B and -L put the sysroot's in front.
set(sysroot_libraries "-B${CMAKE_SYSROOT}/usr/lib/${GNU_TRIPLET} -L${CMAKE_SYSROOT}/lib/${GNU_TRIPLET}")

# A cross compiler also searches the C library headers of the machine's
# cross package (/usr/GNU_TRIPLET/include) ahead of the sysroot's.
include(${CMAKE_CURRENT_LIST_DIR}/cxx-headers.cmake)
codepages_cxx_headers(sysroot_headers ${CMAKE_SYSROOT})

set(CMAKE_CXX_FLAGS_INIT "${sysroot_libraries} ${sysroot_headers}")
