// codepages: print the system's ANSI and OEM code page identifiers as
// "ANSI-OEM", with no line end, and exit with the number of characters
// written.
//
// It takes no options: arguments, environment and standard input are not
// looked at.

// The C headers, not <cstdint> and <cstdio>: with mingw-w64, any header of
// the C++ library routes printf to mingw-w64's own implementation instead of
// the C runtime's.
#include <stdint.h>
#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
#else
#include "kernel32.h"
#endif

int main()
{
    const uint32_t oem = GetOEMCP();
    const uint32_t ansi = GetACP();

    // Each identifier is printed as a signed 32-bit number, as %d takes it;
    // the conversion is explicit so that one with the top bit set prints as a
    // negative number by definition rather than by accident.
    // The result of the write is the exit status as it comes: the character
    // count, or -1 if the print itself failed. A failure to deliver the
    // buffered text later, at exit, is not reported.
    return printf("%d-%d", static_cast<int32_t>(ansi), static_cast<int32_t>(oem));
}
