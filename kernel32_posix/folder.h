// Listing a folder with plain system calls into a buffer on the stack, with
// no allocation, as opendir() would make: a child between clone() and exec
// may list one too.
#ifndef CODEPAGES_FOLDER_H
#define CODEPAGES_FOLDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace codepages {

// Calls take(name) for each entry of the folder open at `fd`, "." and ".."
// among them. Returns whether the folder was read to its end.
//
// Each record of getdents64 is an 8-byte inode number, an 8-byte offset, a
// 2-byte record length, a byte of type and the name, ending in a NUL; the
// C libraries that the packages are built against have no structure for it.
template <typename Take>
bool list_folder(int fd, Take take)
{
    constexpr std::size_t kLengthAt = 16, kNameAt = 19;
    alignas(8) char records[4096];
    long got;
    while ((got = syscall(SYS_getdents64, fd, records, sizeof records)) > 0) {
        std::uint16_t length = 0;
        for (long at = 0; at < got; at += length) {
            std::memcpy(&length, records + at + kLengthAt, sizeof length);
            if (length == 0)
                break;  // never from the kernel; a guard against looping forever
            take(static_cast<const char*>(records + at + kNameAt));
        }
    }
    return got == 0;
}

}  // namespace codepages

#endif
