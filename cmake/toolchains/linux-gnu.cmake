# Cross-builds Linux programs for GNU_TRIPLET with Debian's cross compilers
# (g++-GNU_TRIPLET), and runs them, in tests, under qemu's user-mode emulator
# (qemu-user-static) with that architecture's C library from /usr/GNU_TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${LINUX_ARCH})

set(CMAKE_C_COMPILER ${GNU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GNU_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${GNU_TRIPLET})

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QEMU_ARCH}-static -L /usr/${GNU_TRIPLET})

# The cross compiler's own files, and the libraries that Debian's multiarch
# packages of this architecture (libgtest-dev:ARCH) put in /usr/lib/GNU_TRIPLET.
set(CMAKE_FIND_ROOT_PATH /usr/${GNU_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
