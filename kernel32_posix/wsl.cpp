#include "wsl.h"

#include <climits>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "child_output.h"
#include "locale_file.h"
#include "text.h"

namespace codepages {

namespace {

// Blanks in WSL's files and reg.exe's output, which ends its lines in CR LF.
constexpr std::string_view kBlanks = " \t\r";

// Takes the next word, a run of anything but blanks, off `text`.
std::string_view next_word(std::string_view& text)
{
    text = trim(text, kBlanks);
    const std::size_t end = text.find_first_of(kBlanks);
    const std::string_view word = before(text, end);
    text = from(text, end);
    return word;
}

// A code page identifier as the registry holds it: decimal digits, 1 to 65535.
bool parse_code_page(std::string_view digits, std::uint32_t& code_page)
{
    if (digits.empty() || digits.size() > 5)
        return false;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    code_page = value;
    return true;
}

// Whether this kernel is one of WSL's. Every Linux that is not WSL pays for
// this test, so it is made first, in one system call.
bool in_wsl_kernel(const char* osrelease)
{
    if (osrelease == nullptr) {
        utsname names{};
        // Through syscall(), which child_output.cpp imports anyway, rather than
        // a further import of uname().
        if (syscall(SYS_uname, &names) != 0)
            return false;
        std::size_t length = 0;
        while (length < sizeof names.release && names.release[length] != '\0')
            ++length;
        return names_wsl_kernel({names.release, length});
    }
    static LocaleFile file;
    return read_locale_file(osrelease, file) && names_wsl_kernel(file.text());
}

// Whether WSL runs Windows programs: the kernel hands a Windows program to
// the first enabled registration that matches it, so either one will do.
bool interop_enabled(const WslPaths& paths)
{
    static LocaleFile file;
    for (const char* registration : {paths.interop, paths.interop_late})
        if (read_locale_file(registration, file) && registration_enabled(file.text()))
            return true;
    return false;
}

// Appends `text` at `end`, short of `limit`. False when it does not fit or
// holds a NUL byte, which would cut the path short.
bool append(char*& end, const char* limit, std::string_view text)
{
    for (char c : text) {
        if (c == '\0' || end == limit)
            return false;
        *end++ = c;
    }
    return true;
}

// The host's reg.exe, c/Windows/System32/reg.exe on Windows' C: drive, below
// the automount root: `root` as wsl.conf sets it, or `fallback` when it sets
// none, or one that is not an absolute path, which WSL itself would not use.
bool reg_exe_path(std::string_view root, std::string_view fallback, char (&path)[PATH_MAX])
{
    if (root.empty() || root.front() != '/')
        root = fallback;
    char* end = path;
    const char* limit = path + sizeof path - 1;  // room for the final NUL
    if (!append(end, limit, root) || (!root.ends_with('/') && !append(end, limit, "/")) ||
        !append(end, limit, "c/Windows/System32/reg.exe"))
        return false;
    *end = '\0';
    return true;
}

// This process's environment as it started, for reg.exe: WSL's interop
// finds its way to Windows through WSL_INTEROP there. It is read from
// /proc/self/environ rather than taken from `environ`, whose import every
// run would pay for, as for syscall() in child_output.cpp. An environment
// larger than 64 KiB is not passed on.
char* const* start_environment()
{
    static LocaleFile file;
    // Each entry but empty ones, which are skipped, takes two bytes at least.
    static char* entries[kMaxLocaleFileSize / 2 + 1];
    std::size_t count = 0;
    if (read_locale_file("/proc/self/environ", file)) {
        file.bytes[file.size] = '\0';  // the spare byte: the last entry ends too
        for (std::size_t at = 0; at < file.size; ++at) {
            if (file.bytes[at] != '\0' && (at == 0 || file.bytes[at - 1] == '\0'))
                entries[count++] = file.bytes + at;
        }
    }
    entries[count] = nullptr;
    return entries;
}

}  // namespace

bool names_wsl_kernel(std::string_view release)
{
    return release.find("microsoft") != std::string_view::npos ||
           release.find("Microsoft") != std::string_view::npos;
}

bool registration_enabled(std::string_view registration)
{
    return trim(take_line(registration), kBlanks) == "enabled";
}

std::string_view automount_root_in(std::string_view wsl_conf)
{
    std::string_view root;
    bool in_automount = false;
    while (!wsl_conf.empty()) {
        const std::string_view line = trim(take_line(wsl_conf), kBlanks);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            in_automount = line == "[automount]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_automount || equals == std::string_view::npos || trim(before(line, equals), kBlanks) != "root")
            continue;
        std::string_view value = trim(from(line, equals + 1), kBlanks);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = before(from(value, 1), value.size() - 2);
        root = value;
    }
    return root;
}

bool host_code_pages_in(std::string_view listing, CodePages& pages)
{
    // Each value is a line of its own: its name, its type and its data,
    // separated by blanks. Only the first of each name counts.
    bool have_ansi = false, have_oem = false;
    CodePages found{};
    while (!listing.empty()) {
        std::string_view line = take_line(listing);
        const std::string_view name = next_word(line);
        const std::string_view type = next_word(line);
        const std::string_view data = trim(line, kBlanks);
        if (type != "REG_SZ")
            continue;
        if (name == "ACP" && !have_ansi) {
            if (!parse_code_page(data, found.ansi))
                return false;
            have_ansi = true;
        } else if (name == "OEMCP" && !have_oem) {
            if (!parse_code_page(data, found.oem))
                return false;
            have_oem = true;
        }
    }
    if (!have_ansi || !have_oem)
        return false;
    pages = found;
    return true;
}

bool read_wsl_host_code_pages(const WslPaths& paths, CodePages& pages)
{
    if (!in_wsl_kernel(paths.osrelease) || !interop_enabled(paths))
        return false;

    static LocaleFile conf;
    const std::string_view root = read_locale_file(paths.wsl_conf, conf) ? automount_root_in(conf.text()) : "";
    char reg_exe[PATH_MAX];
    if (!reg_exe_path(root, paths.automount_root, reg_exe))
        return false;

    // A real listing of the key is about 3 KiB; one larger than this is not
    // one. The first start of a Windows program after WSL starts can take a
    // second or so; one that takes longer than the limit is given up on.
    static char listing[64 * 1024];
    constexpr int kTimeoutMs = 5000;
    char reg[] = "reg.exe", query[] = "query", key[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
    char* const argv[] = {reg, query, key, nullptr};
    std::size_t size = 0;
    return run_for_output(reg_exe, argv, start_environment(), kTimeoutMs, listing, sizeof listing, size) &&
           host_code_pages_in({listing, size}, pages);
}

}  // namespace codepages
