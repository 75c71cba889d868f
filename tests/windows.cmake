# The Windows program, cross-built with mingw-w64 and run under Wine. Where
# those are not installed, the tests say so and count as skipped.
include(ExternalProject)

find_program(MINGW_I686_CXX i686-w64-mingw32-g++)
find_program(MINGW_I686_OBJDUMP i686-w64-mingw32-objdump)
find_program(MINGW_X86_64_CXX x86_64-w64-mingw32-g++)
# Debian keeps Wine's loader and server off PATH.
find_program(WINE NAMES wine64 wine PATHS /usr/lib/wine)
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

if(MINGW_I686_CXX AND MINGW_I686_OBJDUMP)
    codepages_add_windows_build(windows-x86 mingw-w64-i686)
    add_test(NAME windows_x86_exe COMMAND ${BATS_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/windows_exe.bats)
    set_tests_properties(windows_x86_exe PROPERTIES ENVIRONMENT
        "OBJDUMP=${MINGW_I686_OBJDUMP};CODEPAGES_WINDOWS_X86=${CMAKE_CURRENT_BINARY_DIR}/windows-x86/codepages.exe")
else()
    codepages_skip_test(windows_x86_exe "the mingw-w64 i686 cross-compiler is not installed")
endif()

if(MINGW_X86_64_CXX AND WINE AND WINESERVER)
    codepages_add_windows_build(windows-x64 mingw-w64-x86_64)
    set(wine_environment
        "WINE=${WINE}" "WINESERVER=${WINESERVER}" "WINEDEBUG=-all"
        "WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wineprefix")
    add_test(NAME wine_start COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wine-session start)
    add_test(NAME wine_stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wine-session stop)
    add_test(NAME windows_x64_under_wine COMMAND ${BATS_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/wine.bats)
    set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${wine_environment}")
    set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${wine_environment}")
    set_tests_properties(windows_x64_under_wine PROPERTIES
        FIXTURES_REQUIRED wine
        TIMEOUT 300
        ENVIRONMENT "${wine_environment};CODEPAGES_WINDOWS=${CMAKE_CURRENT_BINARY_DIR}/windows-x64/codepages.exe;CODEPAGES_FIXTURE=$<TARGET_FILE:codepages_fixture>")
else()
    codepages_skip_test(windows_x64_under_wine "the mingw-w64 x86_64 cross-compiler or Wine (wine64) is not installed")
endif()
