// The two KERNEL32 code page queries, for systems without the Windows API.
//
// Each answers with the code pages of a Windows set to this machine's
// language: what Windows would answer if its system locale (the "language
// for non-Unicode programs") had the language, territory and script of this
// machine's system-wide locale setting, whatever its codeset. The setting is
// read once per process, from the files named in kernel32.cpp; the process
// environment (LANG, LC_*) is never consulted.
#ifndef CODEPAGES_KERNEL32_H
#define CODEPAGES_KERNEL32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The current ANSI code page identifier, as Windows' GetACP returns it.
uint32_t GetACP(void);

// The current OEM code page identifier, as Windows' GetOEMCP returns it.
uint32_t GetOEMCP(void);

#ifdef __cplusplus
}
#endif

#endif
