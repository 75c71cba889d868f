// The code pages of the Windows that a Windows Subsystem for Linux runs on.
//
// Windows keeps its ANSI and OEM code pages in the registry, as the ACP and
// OEMCP values of HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage. Inside
// WSL the host's own reg.exe, started through WSL's interop, reads them.
#ifndef CODEPAGES_WSL_H
#define CODEPAGES_WSL_H

#include <span>
#include <string_view>

#include "code_pages.h"

namespace codepages {

// Where WSL shows itself and where it mounts Windows' drives. Real systems
// use the defaults in kernel32.cpp; test builds point them into a folder.
struct WslPaths {
    // A file that holds the kernel release; none (a null pointer) to ask
    // uname(), which gives what the kernel's own /proc/sys/kernel/osrelease
    // holds in one system call rather than four.
    const char* osrelease;
    // The folder of binfmt_misc's registrations, with or without a final
    // '/': WSLInterop there, and the WSLInterop-late that newer WSL adds
    // after systemd has started.
    std::string_view binfmt_misc;
    // WSL's own settings, read for whether interop is on and for the
    // automount root.
    const char* wsl_conf;
    // Where Windows' drives are mounted when wsl.conf names no other place,
    // with or without a final '/'.
    std::string_view automount_root;
    // The kernel's id of this boot, which a restart of Windows changes.
    const char* boot_id;
    // Where each user's answer is kept for the boot, with or without a final
    // '/'.
    std::string_view cache_dir;
    // The folder of WSL's interop sockets, PID_interop, with or without a
    // final '/'.
    std::string_view interop_dir;
};

// Whether a kernel release is one of Microsoft's WSL kernels:
// "...-microsoft-standard-WSL2" in WSL 2, "...-Microsoft" in WSL 1.
bool names_wsl_kernel(std::string_view release);

// Whether a binfmt_misc registration is switched on: its first line is
// "enabled".
bool registration_enabled(std::string_view registration);

// The automount root that a wsl.conf sets, `root` in its [automount]
// section, read as WSL reads its settings, in the manner of git's config
// files: section and key names in any case; `#` or `;` at the start of a
// line, and `#` after a section header or a value outside double quotes,
// begin a comment; double quotes keep blanks and `#`, and within a value a
// backslash escapes `"` and `\`. The first assignment counts, as WSL
// ignores later ones; one with an unclosed quote is skipped. The value is
// written to `buffer`, and what is returned points there; empty when the
// file sets none or it does not fit.
std::string_view automount_root_in(std::string_view wsl_conf, std::span<char> buffer);

// Whether a wsl.conf leaves WSL's interop on: `enabled` in its [interop]
// section, read as `root` above and taken as WSL takes a boolean: "1" or
// "true" in any case is on, "0" or "false" in any case off, and anything
// else, or none, leaves it on.
bool interop_enabled_in(std::string_view wsl_conf);

// Takes ACP and OEMCP from what `reg.exe query` printed for the CodePage key.
// Returns false unless both are there, as REG_SZ decimal numbers from 1 to
// 65535.
bool host_code_pages_in(std::string_view listing, CodePages& pages);

// In WSL, the host's code pages: as kept for this boot, or else as the
// host's reg.exe gives them, with interop working, and then kept. Returns
// false, having run and written nothing outside WSL, on any failure: the
// caller then answers from the distribution's own locale setting.
bool read_wsl_host_code_pages(const WslPaths& paths, CodePages& pages);

}  // namespace codepages

#endif
