#include "kept_answer.h"

#include <cerrno>
#include <cstdio>  // rename
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "path.h"
#include "small_file.h"
#include "text.h"

namespace codepages {

namespace {

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t put = write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        text = from(text, static_cast<std::size_t>(put));
    }
    return true;
}

// Whether a file of this status was written since the running boot began:
// the real-time clock's time now, less the time since the boot.
bool written_this_boot(const struct stat& status)
{
    timespec now{}, since_boot{};
    return clock_gettime(CLOCK_REALTIME, &now) == 0 && clock_gettime(CLOCK_BOOTTIME, &since_boot) == 0 &&
           written_in_boot(status.st_mtim.tv_sec, now.tv_sec - since_boot.tv_sec);
}

}  // namespace

std::string_view boot_id_in(std::string_view text)
{
    const std::string_view id = take_line(text);
    if (id.empty() || id.size() > kMaxBootIdSize || !text.empty())
        return {};
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
            return {};
    }
    return id;
}

std::string_view kept_line(std::string_view boot_id, const CodePages& pages, char (&buffer)[kMaxKeptSize])
{
    // The buffer holds the longest line; a boot id with a NUL in it, which
    // is none, gives a line cut short, which no kept file equals.
    char* end = buffer;
    const char* const limit = buffer + sizeof buffer;
    (void)(append(end, limit, before(boot_id, kMaxBootIdSize)) && append(end, limit, " ") &&
           append(end, limit, pages.ansi) && append(end, limit, "-") && append(end, limit, pages.oem) &&
           append(end, limit, "\n"));
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

bool kept_answer_in(std::string_view text, std::string_view boot_id, CodePages& pages)
{
    // The two numbers between "BOOT_ID " and the line end; the text is
    // believed only if it is exactly the line that kept_line writes for
    // them, which holds the boot id, the blank and one line end, and no
    // leading zeros.
    if (boot_id.empty() || text.size() < boot_id.size() + 2)
        return false;
    const std::string_view numbers = before(from(text, boot_id.size() + 1), text.size() - boot_id.size() - 2);
    const std::size_t hyphen = numbers.find('-');
    CodePages found{};
    char written[kMaxKeptSize];
    if (hyphen == std::string_view::npos || !parse_code_page(before(numbers, hyphen), found.ansi) ||
        !parse_code_page(from(numbers, hyphen + 1), found.oem) || kept_line(boot_id, found, written) != text)
        return false;
    pages = found;
    return true;
}

bool trusted_kept_file(const struct stat& status, uid_t user)
{
    return S_ISREG(status.st_mode) && status.st_uid == user && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool written_in_boot(time_t written, time_t boot_began) { return written >= boot_began - kBootLeewaySeconds; }

bool kept_answer_path(std::string_view folder, char (&path)[PATH_MAX])
{
    char name[32];
    char* end = name;
    return append(end, name + sizeof name, "codepages-") &&
           append(end, name + sizeof name, static_cast<unsigned long>(geteuid())) &&
           join_path(folder, {name, static_cast<std::size_t>(end - name)}, path);
}

bool read_kept_answer(const char* path, std::string_view boot_id, CodePages& pages)
{
    // O_NOFOLLOW: a link at the name is refused, not followed to a file
    // that someone else chose. O_NONBLOCK: a FIFO there must not block.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    char text[kMaxKeptSize + 1];  // one spare byte tells a file that is too large
    std::size_t size = 0;
    const bool usable = fstat(fd, &status) == 0 && trusted_kept_file(status, geteuid()) &&
                        written_this_boot(status) && read_open_file(fd, text, size);
    (void)close(fd);  // read-only: nothing can be lost at close
    return usable && kept_answer_in({text, size}, boot_id, pages);
}

bool keep_answer(const char* path, std::string_view boot_id, const CodePages& pages)
{
    char line[kMaxKeptSize];
    const std::string_view text = kept_line(boot_id, pages, line);
    // A fresh name beside it, the kept file's with this process's ID, which
    // no other running process has. The file is created there exclusively,
    // and readable by the user alone from the start.
    char fresh[PATH_MAX];
    char* end = fresh;
    const char* const limit = fresh + sizeof fresh - 1;  // room for the final NUL
    if (!append(end, limit, path) || !append(end, limit, ".") ||
        !append(end, limit, static_cast<unsigned long>(getpid())))
        return false;
    *end = '\0';
    const int fd = open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, text);
    if (close(fd) == 0 && written && rename(fresh, path) == 0)
        return true;
    (void)unlink(fresh);  // the fresh file alone: whatever stands at `path` stays
    return false;
}

}  // namespace codepages
