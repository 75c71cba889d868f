# Builds Linux programs for DEBIAN_ARCH against Debian 11's C library
# (glibc 2.31), headers and start files rather than the build machine's, so
# that they need no symbol version newer than glibc 2.17 and run on every
# Linux still supported. The including toolchain file has chosen the cross
# compiler (linux-gnu.cmake). tools/sysroot makes the sysroot from the
# Debian 11 packages pinned in packaging/debian11-sysroot.lock, or finds it
# made, and prints its path.
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../tools/sysroot ${DEBIAN_ARCH}
    OUTPUT_VARIABLE sysroot OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed OR NOT IS_DIRECTORY "${sysroot}")
    message(FATAL_ERROR "no Debian 11 sysroot for ${DEBIAN_ARCH}: tools/sysroot failed, as it says above")
endif()
# In the cache, where the release tools read which sysroot a build used.
set(CMAKE_SYSROOT "${sysroot}" CACHE PATH "The Debian 11 sysroot that the program is built against" FORCE)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${QEMU_ARCH}-static -L ${CMAKE_SYSROOT})
unset(CMAKE_FIND_ROOT_PATH)  # the sysroot alone

# --sysroot alone leaves Debian's gcc taking the start files (Scrt1.o,
# crti.o) and the first libraries from the machine's own multiarch folders;
# -B and -L put the sysroot's in front.
set(sysroot_libraries "-B${CMAKE_SYSROOT}/usr/lib/${GNU_TRIPLET} -L${CMAKE_SYSROOT}/lib/${GNU_TRIPLET}")

# A cross compiler also searches the C library headers of the machine's
# cross package (/usr/GNU_TRIPLET/include) ahead of the sysroot's. Of its
# default search list only the compiler's own headers, the C++ library's and
# the sysroot's are kept, in their order.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --sysroot=${CMAKE_SYSROOT} -x c++ -E -v /dev/null
    OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE failed)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE compiler_headers OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed OR NOT search MATCHES "#include <[.][.][.]> search starts here:\n(.*)\nEnd of search list")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} did not say where it looks for headers:\n${search}")
endif()
string(REPLACE "\n" ";" search "${CMAKE_MATCH_1}")
set(sysroot_headers -nostdinc)
foreach(dir IN LISTS search)
    string(STRIP "${dir}" dir)
    string(FIND "${dir}" "${CMAKE_SYSROOT}/" in_sysroot)
    if(in_sysroot EQUAL 0 OR dir STREQUAL compiler_headers OR dir MATCHES "/c[+][+]/")
        string(APPEND sysroot_headers " -isystem ${dir}")
    endif()
endforeach()

set(CMAKE_CXX_FLAGS_INIT "${sysroot_libraries} ${sysroot_headers}")
