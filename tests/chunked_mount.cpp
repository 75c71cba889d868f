// A filesystem of files that, as those of /proc, report no size and arrive
// in several reads, each short of what was asked for:
//   several-reads   10,000 bytes, 1,000 a read;
//   over-the-limit  64 KiB and 1,000 bytes more, 4 KiB a read, so that one
//                   read ends exactly at 64 KiB with more to come;
//   fails           every read fails with EIO.
// Byte N of a file is "0123456789\n"[N % 11].
//
// And a folder that cannot be entered, as some drives of WSL's refuse a
// program's start in them:
//   no-entry        a folder whose access() check refuses every change
//                   into it, while its names can be looked up and run;
//   no-entry/sh     a link to /bin/sh.
// It is mounted without default_permissions, so the kernel asks the
// filesystem's access() only for chdir() and access() themselves.
//
// Usage: chunked_mount MOUNTPOINT. It stays in the foreground until it is
// ended by SIGTERM, SIGINT or SIGHUP, and then unmounts.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

struct File {
    const char* name;
    std::size_t size;
    std::size_t chunk;  // the most one read returns; 0 to fail every read
};

constexpr File kFiles[] = {
    {"several-reads", 10000, 1000},
    {"over-the-limit", 64 * 1024 + 1000, 4096},
    {"fails", 100, 0},
};

// Inode 1 is the root; file i is inode i + 2; then the folder and its link.
const File* file_of(fuse_ino_t inode)
{
    return inode >= 2 && inode - 2 < std::size(kFiles) ? &kFiles[inode - 2] : nullptr;
}
constexpr fuse_ino_t kNoEntry = std::size(kFiles) + 2, kShell = kNoEntry + 1;

struct stat attributes(fuse_ino_t inode)
{
    struct stat status {};
    status.st_ino = inode;
    status.st_nlink = 1;
    status.st_mode = inode == FUSE_ROOT_ID || inode == kNoEntry ? S_IFDIR | 0755
                     : inode == kShell                          ? S_IFLNK | 0777
                                                                : S_IFREG | 0444;
    status.st_size = 0;  // as /proc's files report
    return status;
}

void reply_entry(fuse_req_t request, fuse_ino_t inode)
{
    fuse_entry_param entry{};
    entry.ino = inode;
    entry.attr = attributes(inode);
    (void)fuse_reply_entry(request, &entry);
}

void lookup(fuse_req_t request, fuse_ino_t parent, const char* name)
{
    for (std::size_t i = 0; parent == FUSE_ROOT_ID && i < std::size(kFiles); ++i) {
        if (std::strcmp(name, kFiles[i].name) == 0) {
            reply_entry(request, i + 2);
            return;
        }
    }
    if (parent == FUSE_ROOT_ID && std::strcmp(name, "no-entry") == 0)
        reply_entry(request, kNoEntry);
    else if (parent == kNoEntry && std::strcmp(name, "sh") == 0)
        reply_entry(request, kShell);
    else
        (void)fuse_reply_err(request, ENOENT);
}

void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*)
{
    if (inode > kShell) {
        (void)fuse_reply_err(request, ENOENT);
        return;
    }
    const struct stat status = attributes(inode);
    (void)fuse_reply_attr(request, &status, 0);
}

void access(fuse_req_t request, fuse_ino_t inode, int)
{
    (void)fuse_reply_err(request, inode == kNoEntry ? EACCES : 0);
}

void readlink(fuse_req_t request, fuse_ino_t inode)
{
    if (inode == kShell)
        (void)fuse_reply_readlink(request, "/bin/sh");
    else
        (void)fuse_reply_err(request, EINVAL);
}

void open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    if (file_of(inode) == nullptr) {
        (void)fuse_reply_err(request, EISDIR);
        return;
    }
    // Each read comes here as asked, and its answer goes back as given,
    // short or not, rather than through the page cache.
    info->direct_io = 1;
    (void)fuse_reply_open(request, info);
}

void read(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info*)
{
    const File* file = file_of(inode);
    if (file == nullptr || file->chunk == 0) {
        (void)fuse_reply_err(request, EIO);
        return;
    }
    const std::size_t from = std::min(static_cast<std::size_t>(offset), file->size);
    const std::size_t count = std::min({size, file->chunk, file->size - from});
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = "0123456789\n"[(from + i) % 11];
    (void)fuse_reply_buf(request, bytes.data(), count);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: chunked_mount MOUNTPOINT\n");
        return 2;
    }
    char* fuse_argv[] = {argv[0], nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
    fuse_lowlevel_ops operations{};
    operations.lookup = lookup;
    operations.getattr = getattr;
    operations.open = open;
    operations.read = read;
    operations.access = access;
    operations.readlink = readlink;
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
    if (session == nullptr || fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[1]) != 0) {
        std::fprintf(stderr, "chunked_mount: cannot mount %s\n", argv[1]);
        return 1;
    }
    const int ended = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return ended == 0 ? 0 : 1;
}
