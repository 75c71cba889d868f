# Builds static, position-independent Linux programs for DEBIAN_ARCH against
# Debian 13's musl, from the same sysroot as the glibc builds: they need no
# C library, loader or other file at run time, and run on any Linux. The
# including toolchain file has chosen the compiler (linux-gnu.cmake); Debian
# keeps musl's headers and libraries in folders of their own,
# TRIPLET-musl beside glibc's TRIPLET-gnu.
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
string(REPLACE "gnu" "musl" MUSL_TRIPLET ${GNU_TRIPLET})
set(CODEPAGES_MUSL ON)  # read by the project: musl has no _FORTIFY_SOURCE

# A static program needs no loader: this machine runs its own architecture's
# directly, qemu the others.
if(LINUX_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    unset(CMAKE_CROSSCOMPILING_EMULATOR)
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QEMU_ARCH}-static)
endif()
unset(CMAKE_FIND_ROOT_PATH)  # the sysroot alone

# The compiler's own headers and the C++ library's, then musl's; none of
# glibc's.
include(${CMAKE_CURRENT_LIST_DIR}/cxx-headers.cmake)
codepages_cxx_headers(compiler_headers)
set(musl_headers "-isystem ${CMAKE_SYSROOT}/usr/include/${MUSL_TRIPLET}")

# The C++ library's configuration for a GNU system, bits/os_defines.h, tests
# the glibc version with __GLIBC_PREREQ in #if, which musl does not define,
# so that every C++ header fails to compile. The program uses only parts of
# the C++ library that are headers alone, and links none of its objects: to
# those headers, musl is a glibc older than any they test for.
set(glibc_bridge "'-D__GLIBC_PREREQ(major, minor)=0'")

# musl's start files (rcrt1.o for a static PIE) and libc.a ahead of the
# machine's, and a program that names no loader: -static-pie does that on
# x86-64 and ARM64, and --no-dynamic-linker on 32-bit ARM, whose compiler
# would otherwise still name one.
set(musl_libraries "-B${CMAKE_SYSROOT}/usr/lib/${MUSL_TRIPLET} -L${CMAKE_SYSROOT}/usr/lib/${MUSL_TRIPLET}")
set(CMAKE_CXX_FLAGS_INIT "${compiler_headers} ${musl_headers} ${glibc_bridge}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${musl_libraries} -static-pie -Wl,--no-dynamic-linker")
