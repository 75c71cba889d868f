#include "wsl.h"

#include <climits>
#include <cstdlib>  // getenv, setenv
#include <sys/utsname.h>
#include <unistd.h>  // environ, geteuid

#include "child_output.h"
#include "interop.h"
#include "kept_answer.h"
#include "path.h"
#include "small_file.h"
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

// Whether this kernel is one of WSL's. Every Linux that is not WSL pays for
// this test, so it is made first, in one system call.
bool in_wsl_kernel(const char* osrelease)
{
    if (osrelease == nullptr) {
        utsname names{};
        if (uname(&names) != 0)
            return false;
        std::size_t length = 0;
        while (length < sizeof names.release && names.release[length] != '\0')
            ++length;
        return names_wsl_kernel({names.release, length});
    }
    static SmallFile file;
    return read_small_file(osrelease, file) && names_wsl_kernel(file.text());
}

// Whether WSL runs Windows programs: the kernel hands a Windows program to
// the first enabled registration that matches it, so either one will do.
bool interop_enabled(std::string_view binfmt_misc)
{
    static SmallFile file;
    for (std::string_view registration : {"WSLInterop", "WSLInterop-late"}) {
        char path[PATH_MAX];
        if (join_path(binfmt_misc, registration, path) && read_small_file(path, file) &&
            registration_enabled(file.text()))
            return true;
    }
    return false;
}

bool equal_ignoring_case(std::string_view text, std::string_view lower_case)
{
    if (text.size() != lower_case.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != lower_case[i])
            return false;
    }
    return true;
}

// Whether `line` is the header of the section `name`, in any case, with
// nothing but a comment after it.
bool section_header(std::string_view line, std::string_view name)
{
    const std::size_t close = line.find(']');
    if (!line.starts_with('[') || close == std::string_view::npos)
        return false;
    const std::string_view after = trim(from(line, close + 1), kBlanks);
    return equal_ignoring_case(before(from(line, 1), close - 1), name) && (after.empty() || after.front() == '#');
}

// The value of a setting, `text` being all that follows its '=', into
// `buffer`: blanks before and after it go, double quotes keep blanks and
// '#', a backslash escapes '"' and '\\', and '#' outside quotes begins a
// comment. False for an unclosed quote, or a value that does not fit.
bool parse_value(std::string_view text, std::span<char> buffer, std::size_t& size)
{
    text = trim(text, kBlanks);
    size = 0;
    std::size_t kept = 0;  // up to the last character that is not a blank outside quotes
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            quoted = !quoted;
            kept = size;
            continue;
        }
        if (!quoted && c == '#')
            break;
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
            c = text[++i];
        if (size == buffer.size())
            return false;
        buffer[size++] = c;
        if (quoted || (c != ' ' && c != '\t'))
            kept = size;
    }
    size = kept;
    return !quoted;
}

// The value of the setting `key` in the section `section` of a wsl.conf,
// both named in lower case, into `buffer`; empty when there is none.
std::string_view setting_in(std::string_view wsl_conf, std::string_view section, std::string_view key,
                            std::span<char> buffer)
{
    bool in_section = false;
    while (!wsl_conf.empty()) {
        const std::string_view line = trim(take_line(wsl_conf), kBlanks);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            in_section = section_header(line, section);
            continue;
        }
        const std::size_t equals = line.find('=');
        std::size_t size = 0;
        if (in_section && equals != std::string_view::npos &&
            equal_ignoring_case(trim(before(line, equals), kBlanks), key) &&
            parse_value(from(line, equals + 1), buffer, size))
            return {buffer.data(), size};
    }
    return {};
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

std::string_view automount_root_in(std::string_view wsl_conf, std::span<char> buffer)
{
    return setting_in(wsl_conf, "automount", "root", buffer);
}

bool interop_enabled_in(std::string_view wsl_conf)
{
    char buffer[PATH_MAX];
    const std::string_view value = setting_in(wsl_conf, "interop", "enabled", buffer);
    return !(value == "0" || equal_ignoring_case(value, "false"));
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

namespace {

// Asks the host's reg.exe, through WSL's interop, for its code pages.
bool ask_host(const WslPaths& paths, CodePages& pages)
{
    // WSL 2 keeps its registration for the whole of its machine, while a
    // distribution whose wsl.conf switches interop off serves none: there a
    // Windows program would wait ten seconds and fail.
    if (!interop_enabled(paths.binfmt_misc))
        return false;
    static SmallFile conf;
    const std::string_view settings = read_small_file(paths.wsl_conf, conf) ? conf.text() : "";
    if (!interop_enabled_in(settings))
        return false;

    // The host's reg.exe is below the automount root: `root` as wsl.conf
    // sets it, or the default when it sets none, or one that is not an
    // absolute path, which WSL itself would not use. Windows is on C: as a
    // rule, but may be on any drive: reg.exe starts from the first one that
    // holds it, C: first, then A: to Z:.
    char root_buffer[PATH_MAX];
    std::string_view root = automount_root_in(settings, root_buffer);
    if (!root.starts_with('/'))
        root = paths.automount_root;
    constexpr std::string_view kDrives = "cabdefghijklmnopqrstuvwxyz";
    // Static, not on the stack: the child reads the list, and the sanitizers
    // forget the bounds of what is on the stack when a function that never
    // returns, such as the child's, is called.
    static char system32[kDrives.size()][PATH_MAX];
    static const char* folders[kDrives.size() + 1];  // a null pointer last
    char below_root[] = "c/Windows/System32";
    for (std::size_t i = 0; i < kDrives.size(); ++i) {
        below_root[0] = kDrives[i];
        if (!join_path(root, below_root, system32[i]))
            return false;
        folders[i] = system32[i];
    }

    // reg.exe reaches Windows through the interop socket that WSL_INTEROP
    // names; where the caller's names none that works, another of WSL's
    // own, or one of the user's, that is live serves. With none, as in WSL
    // 1, which needs none, the environment stays as it is; the rest of it
    // always does.
    const char* const callers = getenv("WSL_INTEROP");
    char socket[PATH_MAX];
    if ((callers == nullptr || !live_interop_socket(callers)) &&
        newest_interop_socket(paths.interop_dir, geteuid(), socket))
        (void)setenv("WSL_INTEROP", socket, 1);  // without it, reg.exe gets the caller's as before

    // A real listing of the key is about 3 KiB; one larger than this is not
    // one. The first start of a Windows program after WSL starts can take a
    // second or so; one that takes longer than the limit is given up on.
    // reg.exe starts in its own folder: started in one of the distribution's
    // own, Windows gives it a \\wsl.localhost\ path as its folder, which
    // some Windows builds take seconds to start a program in.
    static char listing[64 * 1024];
    constexpr int kTimeoutMs = 5000;
    char reg[] = "reg.exe", query[] = "query", key[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
    char* const argv[] = {reg, query, key, nullptr};
    std::size_t size = 0;
    return run_for_output(folders, "reg.exe", argv, environ, kTimeoutMs, listing, sizeof listing, size) &&
           host_code_pages_in({listing, size}, pages);
}

// This boot's id; empty when it cannot be read.
std::string_view read_boot_id(const char* path)
{
    static SmallFile file;  // what is returned points into it
    return read_small_file(path, file) ? boot_id_in(file.text()) : "";
}

}  // namespace

bool read_wsl_host_code_pages(const WslPaths& paths, CodePages& pages)
{
    if (!in_wsl_kernel(paths.osrelease))
        return false;

    // Within one boot the host's answer, once had, stands: Windows sets its
    // code pages when it starts, and restarting it restarts WSL. Only what
    // reg.exe answered is kept, and only where the boot is known.
    const std::string_view boot_id = read_boot_id(paths.boot_id);
    char kept[PATH_MAX];
    const bool keeps = !boot_id.empty() && kept_answer_path(paths.cache_dir, kept);
    if (keeps && read_kept_answer(kept, boot_id, pages))
        return true;
    if (!ask_host(paths, pages))
        return false;
    if (keeps)
        (void)keep_answer(kept, boot_id, pages);  // without it, the next call asks again
    return true;
}

}  // namespace codepages
