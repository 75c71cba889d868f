// A filesystem that stands in for a drive that has stopped answering: it
// answers for its root, but never for the lookup of any name in it, so a
// process that opens or runs a file there waits in the kernel, where even
// SIGKILL does not reach it, until the filesystem goes away.
//
// Usage: hung_mount MOUNTPOINT. It stays in the foreground until it is
// killed, which ends the filesystem and lets every waiting process go.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

void lookup(fuse_req_t, fuse_ino_t, const char*)
{
    // No reply, ever.
}

void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*)
{
    struct stat root {};
    root.st_ino = inode;
    root.st_mode = S_IFDIR | 0755;
    root.st_nlink = 2;
    (void)fuse_reply_attr(request, &root, 0);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: hung_mount MOUNTPOINT\n");
        return 2;
    }
    char* fuse_argv[] = {argv[0], nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuse_argv);
    fuse_lowlevel_ops operations{};
    operations.lookup = lookup;
    operations.getattr = getattr;
    fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, nullptr);
    if (session == nullptr || fuse_session_mount(session, argv[1]) != 0) {
        std::fprintf(stderr, "hung_mount: cannot mount %s\n", argv[1]);
        return 1;
    }
    // One thread: a lookup left unanswered does not hold up the others.
    return fuse_session_loop(session) == 0 ? 0 : 1;
}
