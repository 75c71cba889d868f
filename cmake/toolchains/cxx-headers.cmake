# codepages_cxx_headers(VAR [PREFIX]): sets VAR to compiler options that
# search, of the compiler's default header folders, only its own and the
# C++ library's, and those below PREFIX, in their order: the C library
# headers that the compiler would otherwise find, the machine's or its cross
# package's (/usr/GNU_TRIPLET/include), are left out for those of a sysroot.
function(codepages_cxx_headers var)
    set(prefix "${ARGV1}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} --sysroot=${CMAKE_SYSROOT} -x c++ -E -v /dev/null
        OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE failed)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
        OUTPUT_VARIABLE compiler_headers OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(failed OR NOT search MATCHES "#include <[.][.][.]> search starts here:\n(.*)\nEnd of search list")
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} did not say where it looks for headers:\n${search}")
    endif()
    string(REPLACE "\n" ";" search "${CMAKE_MATCH_1}")
    set(options -nostdinc)
    foreach(dir IN LISTS search)
        string(STRIP "${dir}" dir)
        set(below_prefix -1)
        if(prefix)
            string(FIND "${dir}" "${prefix}/" below_prefix)
        endif()
        if(below_prefix EQUAL 0 OR dir STREQUAL compiler_headers OR dir MATCHES "/c[+][+]/")
            string(APPEND options " -isystem ${dir}")
        endif()
    endforeach()
    set(${var} "${options}" PARENT_SCOPE)
endfunction()
