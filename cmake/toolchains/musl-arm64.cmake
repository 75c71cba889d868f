# Static Linux programs for 64-bit ARM (arm64), as the plain tarballs ship them:
# built against Debian 13's musl.
set(DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-aarch64.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)

# Linked with LLVM's lld, not GNU ld. A 64-bit ARM kernel may use pages of
# 64 KiB, so each segment's place in the file and in memory agree to 64 KiB,
# and GNU ld also ends the part made read-only after relocation
# (RELRO) on such a boundary: the data segment then moves in the file to
# where that boundary falls, behind some 50 KiB of padding, half the
# program. lld ends it there in memory alone, with no padding in the file.
# The cross compiler looks for lld as "ld.lld" in the folders that -B names:
# a folder of the build's own holds a link to it.
find_program(CODEPAGES_LLD ld.lld REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lld)
file(CREATE_LINK ${CODEPAGES_LLD} ${CMAKE_BINARY_DIR}/lld/ld.lld SYMBOLIC)
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -fuse-ld=lld -B${CMAKE_BINARY_DIR}/lld/")
