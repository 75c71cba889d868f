#include "small_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace codepages {

bool read_small_file(const char* path, SmallFile& file)
{
    file.size = 0;
    // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOCTTY: a path
    // that leads to a terminal must not become our controlling terminal.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;

    struct stat status {};
    bool usable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                  status.st_size >= 0 && static_cast<std::size_t>(status.st_size) <= kMaxSmallFileSize;
    std::size_t size = 0;
    while (usable && size < sizeof file.bytes) {
        const ssize_t got = read(fd, file.bytes + size, sizeof file.bytes - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            usable = got == 0;
            break;
        }
        size += static_cast<std::size_t>(got);
        // A regular file ends at its size, which saves the read that would
        // report the end. Files that report no size (those of /proc) are read
        // until the end instead.
        if (status.st_size > 0 && size >= static_cast<std::size_t>(status.st_size))
            break;
    }
    (void)close(fd);  // read-only: nothing can be lost at close

    if (!usable || size > kMaxSmallFileSize)
        return false;
    file.size = size;
    return true;
}

}  // namespace codepages
