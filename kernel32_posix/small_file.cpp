#include "small_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace codepages {

bool read_open_file(int fd, std::span<char> buffer, std::size_t& size)
{
    size = 0;
    if (buffer.empty())
        return false;
    const std::size_t limit = buffer.size() - 1;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::size_t>(status.st_size) > limit)
        return false;
    std::size_t got_so_far = 0;
    while (got_so_far < buffer.size()) {
        const ssize_t got = read(fd, buffer.data() + got_so_far, buffer.size() - got_so_far);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;  // /proc/self/mem, for one, reports no size and fails to read
        if (got == 0)
            break;
        got_so_far += static_cast<std::size_t>(got);
        // A regular file ends at its size, which saves the read that would
        // report the end. Files that report no size (those of /proc) are read
        // until the end instead.
        if (status.st_size > 0 && got_so_far >= static_cast<std::size_t>(status.st_size))
            break;
    }
    if (got_so_far > limit)
        return false;
    size = got_so_far;
    return true;
}

bool read_small_file(const char* path, SmallFile& file)
{
    file.size = 0;
    // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOCTTY: a path
    // that leads to a terminal must not become our controlling terminal.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool read_whole = read_open_file(fd, file.bytes, file.size);
    (void)close(fd);  // read-only: nothing can be lost at close
    return read_whole;
}

}  // namespace codepages
