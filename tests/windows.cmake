# The Windows program, cross-built with mingw-w64 and run under Wine. Where
# those are not installed, the tests say so and count as skipped.
include(ExternalProject)

find_program(MINGW_I686_CXX i686-w64-mingw32-g++)
find_program(MINGW_I686_OBJDUMP i686-w64-mingw32-objdump)
find_program(MINGW_X86_64_CXX x86_64-w64-mingw32-g++)
find_program(EXIFTOOL exiftool)
# Debian keeps Wine's loaders and server off PATH: wine64 (package wine64)
# runs 64-bit programs, wine (package wine32:i386) 32-bit ones.
find_program(WINE64 wine64 PATHS /usr/lib/wine)
find_program(WINE32 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine)

function(codepages_skip_test name why)
    add_test(NAME ${name} COMMAND sh -c "echo 'skipped: ${why}'; exit 77")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# Builds the program in ${CMAKE_CURRENT_BINARY_DIR}/${name} with a toolchain
# of cmake/toolchains, as the preset of the same name does.
function(codepages_add_windows_build name toolchain)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
    ExternalProject_Add(${name}
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${dir}
        CMAKE_ARGS
            --toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/${toolchain}.cmake
            -DCMAKE_BUILD_TYPE=MinSizeRel
            -DBUILD_TESTING=OFF
            -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${dir}/codepages.exe
        INSTALL_COMMAND "")
endfunction()

set(x86_exe ${CMAKE_CURRENT_BINARY_DIR}/windows-x86/codepages.exe)
set(x64_exe ${CMAKE_CURRENT_BINARY_DIR}/windows-x64/codepages.exe)

if(MINGW_I686_CXX AND MINGW_I686_OBJDUMP)
    codepages_add_windows_build(windows-x86 mingw-w64-i686)
    add_test(NAME windows_x86_exe COMMAND ${BATS_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/windows_exe.bats)
    set_tests_properties(windows_x86_exe PROPERTIES ENVIRONMENT
        "OBJDUMP=${MINGW_I686_OBJDUMP};EXIFTOOL=$<$<BOOL:${EXIFTOOL}>:${EXIFTOOL}>;CODEPAGES_WINDOWS_X86=${x86_exe};CODEPAGES_VERSION=${PROJECT_VERSION};CODEPAGES_DESCRIPTION=${PROJECT_DESCRIPTION}")
else()
    codepages_skip_test(windows_x86_exe "the mingw-w64 i686 cross-compiler is not installed")
endif()

if(MINGW_I686_CXX AND MINGW_X86_64_CXX AND WINE64 AND WINESERVER)
    codepages_add_windows_build(windows-x64 mingw-w64-x86_64)
    # One prefix, made by the 64-bit loader, runs both programs.
    set(wine_environment
        "WINE64=${WINE64}" "WINESERVER=${WINESERVER}" "WINEDEBUG=-all"
        "WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wineprefix")
    set(windows_programs
        "WINE32=$<$<BOOL:${WINE32}>:${WINE32}>"
        "CODEPAGES_WINDOWS_X86=${x86_exe}" "CODEPAGES_WINDOWS_X64=${x64_exe}"
        "CODEPAGES_FIXTURE=$<TARGET_FILE:codepages_fixture>")
    add_test(NAME wine_start COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wine-session start)
    add_test(NAME wine_stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wine-session stop)
    add_test(NAME windows_under_wine COMMAND ${BATS_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/wine.bats)
    add_test(NAME windows_locales_under_wine COMMAND ${BATS_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/wine_locales.bats)
    set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${wine_environment}")
    set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${wine_environment}")
    set_tests_properties(windows_under_wine windows_locales_under_wine PROPERTIES
        FIXTURES_REQUIRED wine
        TIMEOUT 300
        ENVIRONMENT "${wine_environment};${windows_programs}")
else()
    foreach(test windows_under_wine windows_locales_under_wine)
        codepages_skip_test(${test} "a mingw-w64 cross-compiler or Wine (wine64) is not installed")
    endforeach()
endif()
