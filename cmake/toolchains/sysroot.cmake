# Sets CMAKE_SYSROOT to the sysroot of DEBIAN_ARCH: Debian 11's glibc and
# Debian 13's musl, made by tools/sysroot from the packages pinned in
# packaging/sysroot.lock, or found made.
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../tools/sysroot ${DEBIAN_ARCH}
    OUTPUT_VARIABLE sysroot OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed OR NOT IS_DIRECTORY "${sysroot}")
    message(FATAL_ERROR "no sysroot for ${DEBIAN_ARCH}: tools/sysroot failed, as it says above")
endif()
# In the cache, where the release tools read which sysroot a build used.
set(CMAKE_SYSROOT "${sysroot}" CACHE PATH "The sysroot that the program is built against" FORCE)
