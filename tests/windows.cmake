# The Windows program, cross-built with mingw-w64 and run under Wine. Where
# those are not installed, the tests say so and count as skipped.

find_program(EXIFTOOL exiftool)
find_program(WRESTOOL wrestool)
find_program(PYTHON3 python3)
# Debian keeps Wine's loaders and server off PATH: wine64 (package wine64)
# runs 64-bit programs, wine (package wine32:i386) 32-bit ones.
find_program(WINE64 wine64 PATHS /usr/lib/wine)
find_program(WINE32 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine)

set(x86_exe ${CMAKE_CURRENT_BINARY_DIR}/windows-x86/codepages.exe)
set(x64_exe ${CMAKE_CURRENT_BINARY_DIR}/windows-x64/codepages.exe)

# Each build's headers, manifest and version resource.
# name | toolchain | mingw-w64 triplet | objdump's name for the format
foreach(build "x86|i686|pei-i386" "x64|x86_64|pei-x86-64")
    string(REPLACE "|" ";" build "${build}")
    list(GET build 0 arch)
    list(GET build 1 mingw_arch)
    list(GET build 2 format)
    find_program(MINGW_${arch}_CXX ${mingw_arch}-w64-mingw32-g++)
    find_program(MINGW_${arch}_OBJDUMP ${mingw_arch}-w64-mingw32-objdump)
    if(NOT MINGW_${arch}_CXX OR NOT MINGW_${arch}_OBJDUMP)
        codepages_skip_test(windows_${arch}_exe "the mingw-w64 ${mingw_arch} cross-compiler is not installed")
        continue()
    endif()
    codepages_add_build(windows-${arch} mingw-w64-${mingw_arch} MinSizeRel OFF)
    bats_run(command windows_${arch}_exe windows_exe)
    add_test(NAME windows_${arch}_exe COMMAND ${command})
    set_tests_properties(windows_${arch}_exe PROPERTIES ENVIRONMENT
        "OBJDUMP=${MINGW_${arch}_OBJDUMP};EXIFTOOL=$<$<BOOL:${EXIFTOOL}>:${EXIFTOOL}>;WRESTOOL=$<$<BOOL:${WRESTOOL}>:${WRESTOOL}>;PYTHON3=$<$<BOOL:${PYTHON3}>:${PYTHON3}>;CODEPAGES_WINDOWS_EXE=${${arch}_exe};CODEPAGES_WINDOWS_FORMAT=${format};CODEPAGES_VERSION=${PROJECT_VERSION};CODEPAGES_DESCRIPTION=${PROJECT_DESCRIPTION}")
endforeach()

if(TARGET windows-x86 AND TARGET windows-x64 AND WINE64 AND WINESERVER)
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
    bats_run(command windows_under_wine wine)
    add_test(NAME windows_under_wine COMMAND ${command})
    bats_run(command windows_locales_under_wine wine_locales)
    add_test(NAME windows_locales_under_wine COMMAND ${command})
    # The shared session itself: a run ends, and stop ends the session,
    # whatever folder Wine finds the server's socket in.
    bats_run(command wine_session wine_session)
    add_test(NAME wine_session COMMAND ${command})
    set_tests_properties(wine_session PROPERTIES TIMEOUT 1800 ENVIRONMENT "${wine_environment}")
    set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${wine_environment}")
    set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${wine_environment}")
    set_tests_properties(windows_under_wine windows_locales_under_wine PROPERTIES
        FIXTURES_REQUIRED wine
        TIMEOUT 1800
        ENVIRONMENT "${wine_environment};${windows_programs}")
    # Wine's reg.exe stands in for the Windows host's, in a prefix that the
    # test makes for itself, which takes a while: it starts early too.
    set_property(TEST wsl APPEND PROPERTY ENVIRONMENT "WINE64=${WINE64}" "WINESERVER=${WINESERVER}" "WINEDEBUG=-all")
    set_tests_properties(wsl PROPERTIES COST 100)
    # The locale comparison is among the longest tests: started first, with
    # the prefix it needs, it runs beside the others.
    set_tests_properties(wine_start windows_locales_under_wine PROPERTIES COST 100)
else()
    foreach(test windows_under_wine windows_locales_under_wine wine_session)
        codepages_skip_test(${test} "a mingw-w64 cross-compiler or Wine (wine64) is not installed")
    endforeach()
endif()
