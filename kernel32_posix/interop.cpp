#include "interop.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder.h"
#include "path.h"
#include "text.h"

namespace codepages {

namespace {

// Whether process `pid` runs. Another user's answers EPERM, and runs.
bool runs(int pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Whether `status` is a socket served by a process that runs.
bool live(const struct stat& status, std::string_view name)
{
    const int pid = interop_socket_process(name);
    return S_ISSOCK(status.st_mode) && pid > 0 && runs(pid);
}

bool newer(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

}  // namespace

int interop_socket_process(std::string_view name)
{
    constexpr std::string_view kSuffix = "_interop";
    if (!name.ends_with(kSuffix))
        return 0;
    const std::string_view digits = before(name, name.size() - kSuffix.size());
    // A process ID is at most 4194304 (2^22), Linux's own limit.
    if (digits.empty() || digits.size() > 7 || digits.front() == '0')
        return 0;
    int pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

bool live_interop_socket(const char* path)
{
    const std::string_view whole = path;
    const std::size_t slash = whole.rfind('/');
    struct stat status {};
    return fstatat(AT_FDCWD, path, &status, 0) == 0 &&
           live(status, slash == std::string_view::npos ? whole : from(whole, slash + 1));
}

bool newest_interop_socket(std::string_view folder, uid_t user, char (&path)[PATH_MAX])
{
    char folder_path[PATH_MAX];
    if (!join_path(folder, "", folder_path))
        return false;
    const int listing = open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return false;
    char newest_name[16] = {};  // "PID_interop": 7 digits at most, as interop_socket_process takes them
    struct stat newest {};
    (void)list_folder(listing, [&](const char* entry) {
        const std::string_view name = entry;
        struct stat status {};
        // Not through a link: only what is in the folder itself counts.
        if (name.size() < sizeof newest_name && fstatat(listing, entry, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            (status.st_uid == 0 || status.st_uid == user) && live(status, name) &&
            (newest_name[0] == '\0' || newer(status, newest))) {
            for (std::size_t i = 0; i <= name.size(); ++i)
                newest_name[i] = entry[i];  // with its NUL
            newest = status;
        }
    });  // what it listed stands, however far it got
    (void)close(listing);  // read-only: nothing can be lost at close
    return newest_name[0] != '\0' && join_path(folder, newest_name, path);
}

}  // namespace codepages
