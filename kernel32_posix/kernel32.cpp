#include "kernel32.h"

#include <csignal>
#include <string_view>  // also std::size

#include "code_pages.h"
#include "locale_file.h"
#include "small_file.h"
#include "wsl.h"

// The system-wide locale settings, in the order they are consulted:
// systemd's file, then Debian's, then the one that Gentoo's `eselect locale`
// writes on systems without systemd. Test builds name files of their own.
#ifndef CODEPAGES_LOCALE_CONF
#define CODEPAGES_LOCALE_CONF "/etc/locale.conf"
#endif
#ifndef CODEPAGES_DEFAULT_LOCALE
#define CODEPAGES_DEFAULT_LOCALE "/etc/default/locale"
#endif
#ifndef CODEPAGES_ENV_D_LOCALE
#define CODEPAGES_ENV_D_LOCALE "/etc/env.d/02locale"
#endif
// Last, the shell files of Alpine's profile, sourced in this order:
// alpine-baselayout's default, then the one that administrators write.
#ifndef CODEPAGES_PROFILE_LOCALE_DEFAULT
#define CODEPAGES_PROFILE_LOCALE_DEFAULT "/etc/profile.d/20locale.sh"
#endif
#ifndef CODEPAGES_PROFILE_LOCALE
#define CODEPAGES_PROFILE_LOCALE "/etc/profile.d/locale.sh"
#endif

// Where the Windows Subsystem for Linux shows itself: the kernel release,
// the folder of binfmt_misc's registrations, WSL's own settings, and where
// it mounts Windows' drives by default. The folders may be given with or
// without a final '/': the names below them are joined in path.cpp.
#ifndef CODEPAGES_WSL_OSRELEASE
#define CODEPAGES_WSL_OSRELEASE "/proc/sys/kernel/osrelease"
#endif
#ifndef CODEPAGES_WSL_BINFMT_MISC
#define CODEPAGES_WSL_BINFMT_MISC "/proc/sys/fs/binfmt_misc/"
#endif
#ifndef CODEPAGES_WSL_CONF
#define CODEPAGES_WSL_CONF "/etc/wsl.conf"
#endif
#ifndef CODEPAGES_WSL_AUTOMOUNT_ROOT
#define CODEPAGES_WSL_AUTOMOUNT_ROOT "/mnt/"
#endif
// The kernel's id of this boot, the folder where each user's answer is kept
// for it, and the folder of WSL's interop sockets.
#ifndef CODEPAGES_WSL_BOOT_ID
#define CODEPAGES_WSL_BOOT_ID "/proc/sys/kernel/random/boot_id"
#endif
#ifndef CODEPAGES_WSL_CACHE_DIR
#define CODEPAGES_WSL_CACHE_DIR "/tmp/"
#endif
#ifndef CODEPAGES_WSL_INTEROP_DIR
#define CODEPAGES_WSL_INTEROP_DIR "/run/WSL/"
#endif

namespace {

using codepages::CodePages;

// A POSIX process that writes to a pipe with no reader is killed by SIGPIPE;
// on Windows the write just fails. A console program must end normally in
// either case, with its own exit status, so the signal is ignored from the
// start, before anything can be written.
[[gnu::constructor]] void ignore_broken_pipes()
{
    (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal number
}

// In WSL, the Windows that it runs on answers, as its reg.exe reads them
// from its registry, or as they were kept for this boot when it last did. Elsewhere, or when that fails, the first locale file
// that is usable and sets a locale decides, and the files after it are not
// opened; then the profile's files together, as sourcing them in turn would
// leave the locale; with none, the system has no locale set.
CodePages read_system_code_pages()
{
    // The kernel's own release file is what uname() answers.
    constexpr bool kKernelsRelease = std::string_view(CODEPAGES_WSL_OSRELEASE) == "/proc/sys/kernel/osrelease";
    static const codepages::WslPaths kWsl = {kKernelsRelease ? nullptr : CODEPAGES_WSL_OSRELEASE,
                                             CODEPAGES_WSL_BINFMT_MISC, CODEPAGES_WSL_CONF,
                                             CODEPAGES_WSL_AUTOMOUNT_ROOT, CODEPAGES_WSL_BOOT_ID,
                                             CODEPAGES_WSL_CACHE_DIR, CODEPAGES_WSL_INTEROP_DIR};
    CodePages host;
    if (codepages::read_wsl_host_code_pages(kWsl, host))
        return host;

    static const char* const kLocaleFiles[] = {CODEPAGES_LOCALE_CONF, CODEPAGES_DEFAULT_LOCALE,
                                               CODEPAGES_ENV_D_LOCALE};
    static codepages::SmallFile file;  // 64 KiB: too large for comfort on the stack
    for (const char* path : kLocaleFiles) {
        if (!codepages::read_small_file(path, file))
            continue;
        const std::string_view locale = codepages::system_locale_in(file.text());
        if (!locale.empty())
            return codepages::code_pages_for_locale(locale);
    }

    // The values that the later file takes from the earlier one point into
    // it, so each has a buffer of its own.
    static const char* const kProfileFiles[] = {CODEPAGES_PROFILE_LOCALE_DEFAULT, CODEPAGES_PROFILE_LOCALE};
    static codepages::SmallFile profile[std::size(kProfileFiles)];
    codepages::LocaleAssignments assignments;
    for (std::size_t i = 0; i < std::size(kProfileFiles); ++i) {
        if (codepages::read_small_file(kProfileFiles[i], profile[i]))
            codepages::source_profile(profile[i].text(), assignments);
    }
    return codepages::code_pages_for_locale(assignments.locale());
}

// Windows fixes both code pages when it starts; here the files are read on
// the first query and the answer kept for the rest of the process.
CodePages system_code_pages()
{
    static bool known = false;  // a plain flag: the process has one thread
    static CodePages pages;
    if (!known) {
        pages = read_system_code_pages();
        known = true;
    }
    return pages;
}

}  // namespace

extern "C" uint32_t GetACP(void) { return system_code_pages().ansi; }

extern "C" uint32_t GetOEMCP(void) { return system_code_pages().oem; }
