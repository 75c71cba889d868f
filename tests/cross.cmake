# The Linux program built for the other architectures we ship, with its unit
# tests and program.bats, run under qemu's user-mode emulator, where
# CODEPAGES_TEST_CROSS asks for it. Each build is a project of its own,
# configured with a toolchain of cmake/toolchains as the preset of the same
# name does, optimized as we ship it whatever this build's type; its tests
# are one test here. Where a cross compiler, the emulator or the
# architecture's GoogleTest is missing, the test says so and counts as
# skipped.

# The static programs of the plain tarballs, built against musl, are tested
# the same way, where CODEPAGES_TEST_STATIC asks for it, but for the unit
# tests: there is no GoogleTest for musl.
# The x86-64 one runs here, as it is, the others under the emulator.
#
# name | toolchain | cross compiler | emulator | GoogleTest's static library | linker ('-': none of its own)
set(cross_builds
    "linux-arm64|linux-aarch64|aarch64-linux-gnu-g++|qemu-aarch64-static|/usr/lib/aarch64-linux-gnu/libgtest.a|-"
    "linux-armhf|linux-armhf|arm-linux-gnueabihf-g++|qemu-arm-static|/usr/lib/arm-linux-gnueabihf/libgtest.a|-"
    "static-amd64|musl-amd64|x86_64-linux-gnu-g++|-|-|-"
    "static-arm64|musl-arm64|aarch64-linux-gnu-g++|qemu-aarch64-static|-|ld.lld"
    "static-armhf|musl-armhf|arm-linux-gnueabihf-g++|qemu-arm-static|-|-")

# The static builds need the sysroots, with musl, that
# tools/sysroot makes from the pinned packages of Debian's archive and keeps
# in the user's cache. They are made here, once for the three builds, which
# then find them made, where the first of those builds can run; where they
# cannot be had (no python3, no network, no Debian archive in apt's
# sources), those builds' tests are skipped, saying why. A sysroot already
# in the cache, or CODEPAGES_SYSROOT_FROM, still serves.
function(codepages_find_sysroots var)
    if(NOT EXISTS /usr/bin/python3)
        set(${var} "no sysroot: /usr/bin/python3, which tools/sysroot runs with, is not installed"
            PARENT_SCOPE)
        return()
    endif()
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/sysroot amd64 arm64 armhf
        RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE)
    if(failed)
        string(REGEX REPLACE ".*\n" "" why "${why}")  # the last line says why
        set(${var} "no sysroot: ${why}" PARENT_SCOPE)
    else()
        set(${var} "" PARENT_SCOPE)
    endif()
endfunction()
set(sysroots_looked_for FALSE)

foreach(build IN LISTS cross_builds)
    string(REPLACE "|" ";" build "${build}")
    list(GET build 0 name)
    list(GET build 1 toolchain)
    list(GET build 2 compiler)
    list(GET build 3 emulator)
    list(GET build 4 gtest)
    list(GET build 5 linker)
    string(REPLACE "-" "_" test ${name})
    # Each family where its option asks for it.
    if((name MATCHES "^linux-" AND NOT CODEPAGES_TEST_CROSS) OR (name MATCHES "^static-" AND NOT CODEPAGES_TEST_STATIC))
        continue()
    endif()

    find_program(${test}_compiler ${compiler})
    if(NOT emulator STREQUAL "-")
        find_program(${test}_emulator ${emulator})
    endif()
    if(NOT linker STREQUAL "-")
        find_program(${test}_linker ${linker})
    endif()
    if(NOT ${test}_compiler)
        codepages_skip_test(${test} "the cross compiler ${compiler} is not installed")
        continue()
    elseif(NOT emulator STREQUAL "-" AND NOT ${test}_emulator)
        codepages_skip_test(${test} "${emulator} (qemu-user-static) is not installed")
        continue()
    elseif(NOT linker STREQUAL "-" AND NOT ${test}_linker)
        codepages_skip_test(${test} "the linker ${linker} (lld) is not installed")
        continue()
    elseif(NOT gtest STREQUAL "-" AND NOT EXISTS ${gtest})
        codepages_skip_test(${test} "GoogleTest for ${name} (libgtest-dev of that architecture) is not installed")
        continue()
    endif()

    if(toolchain MATCHES "^musl-")
        if(NOT sysroots_looked_for)
            codepages_find_sysroots(no_sysroot)
            set(sysroots_looked_for TRUE)
        endif()
        if(no_sysroot)
            codepages_skip_test(${test} "${no_sysroot}")
            continue()
        endif()
    endif()

    codepages_add_build(${name} ${toolchain} Release ON)
    add_test(NAME ${test} COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${CMAKE_CURRENT_BINARY_DIR}/${name}
        --output-on-failure --no-tests=error)
    # Some minutes each; the limit only ends one that hangs, however busy
    # the machine.
    set_tests_properties(${test} PROPERTIES TIMEOUT 3600)
endforeach()

# The static x86-64 program answers as this build's, for every locale.
if(CODEPAGES_TEST_STATIC)
    if(TARGET static-amd64)
        bats_run(command static_locales static_locales)
        add_test(NAME static_locales COMMAND ${command})
        set_tests_properties(static_locales PROPERTIES ENVIRONMENT
            "CODEPAGES_FIXTURE=$<TARGET_FILE:codepages_fixture>;CODEPAGES_STATIC_FIXTURE=${CMAKE_CURRENT_BINARY_DIR}/static-amd64/tests/codepages_fixture")
    else()
        codepages_skip_test(static_locales "the static x86-64 program is not built here, as static_amd64 says")
    endif()
endif()
