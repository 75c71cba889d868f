// Reading a small text file whole: the system's locale files, WSL's
// settings, the kernel's notes in /proc, and the answer kept for a boot.
#ifndef CODEPAGES_SMALL_FILE_H
#define CODEPAGES_SMALL_FILE_H

#include <cstddef>
#include <span>
#include <string_view>

namespace codepages {

// The files read are a few lines long; anything larger than this is not one
// of them, and is treated as absent rather than read in part.
inline constexpr std::size_t kMaxSmallFileSize = 64 * 1024;

struct SmallFile {
    char bytes[kMaxSmallFileSize + 1];  // one spare byte tells a file that is too large
    std::size_t size;

    std::string_view text() const { return {bytes, size}; }
};

// Reads the whole of the file at `path` into `file`. Returns false, and reads
// nothing, when the file is missing, unreadable, not a regular file or larger
// than kMaxSmallFileSize. Never blocks.
bool read_small_file(const char* path, SmallFile& file);

// Reads the whole of the regular file open at `fd` into `buffer`, whose last
// byte is spare: a file that fills it is too large. Returns false, with
// `size` 0, when it is not a regular file, is too large or cannot be read to
// its end. Leaves `fd` open.
bool read_open_file(int fd, std::span<char> buffer, std::size_t& size);

}  // namespace codepages

#endif
