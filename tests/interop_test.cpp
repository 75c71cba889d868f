#include "interop.h"
#include "folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace codepages {
namespace {

TEST(InteropSocketProcess, ReadsThePidBeforeInterop)
{
    EXPECT_EQ(interop_socket_process("8_interop"), 8);
    EXPECT_EQ(interop_socket_process("4194304_interop"), 4194304);
    for (const char* name : {"", "_interop", "interop", "8_interop.old", "x8_interop", "8x_interop", "08_interop",
                             "-8_interop", "12345678_interop", "8_Interop", "8"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(interop_socket_process(name), 0);
    }
}

// A process ID that names no process: the kernel gives out IDs below
// pid_max only. (fork() is not used: under qemu's user mode, which runs
// these tests for other architectures, glibc's child may hang.)
pid_t ended_process()
{
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    return static_cast<pid_t>(pid_max > 0 ? pid_max : 4194304);
}

// Interop sockets in a folder of the test's own.
class InteropSockets : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "interop_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A socket at `path`, last changed `age` seconds ago.
    void socket_at(const std::string& path, int age = 0)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
        (void)close(fd);  // the socket's file stays
        const timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    std::string named(pid_t pid) const { return dir_ + "/" + std::to_string(pid) + "_interop"; }
    // The newest that `user` may be given.
    std::string newest(uid_t user = geteuid()) const
    {
        char path[PATH_MAX];
        return newest_interop_socket(dir_, user, path) ? path : "(none)";
    }

    std::string dir_;
    const pid_t live_ = getpid(), parent_ = getppid();
};

TEST_F(InteropSockets, ASocketWhoseProcessRunsIsLive)
{
    socket_at(named(live_));
    EXPECT_TRUE(live_interop_socket(named(live_).c_str()));
    const pid_t ended = ended_process();
    socket_at(named(ended));
    EXPECT_FALSE(live_interop_socket(named(ended).c_str())) << "its process has ended";
    EXPECT_FALSE(live_interop_socket(named(parent_).c_str())) << "nothing there";
    std::ofstream(named(parent_)) << "";
    EXPECT_FALSE(live_interop_socket(named(parent_).c_str())) << "a regular file";
    socket_at(dir_ + "/socket");
    EXPECT_FALSE(live_interop_socket((dir_ + "/socket").c_str())) << "a socket of another name";
}

TEST_F(InteropSockets, TakesTheNewestLiveSocketOfTheFolderItself)
{
    EXPECT_EQ(newest(), "(none)") << "an empty folder";
    const pid_t ended = ended_process();
    socket_at(named(ended));
    EXPECT_EQ(newest(), "(none)") << "its process has ended";
    socket_at(named(parent_), 60);
    EXPECT_EQ(newest(), named(parent_));
    socket_at(named(live_), 30);
    EXPECT_EQ(newest(), named(live_)) << "the newer one";
    // A shorter name after a longer one: pid 1 runs always.
    socket_at(named(1), 10);
    EXPECT_EQ(newest(), named(1)) << "the newest, with a shorter name";
    ASSERT_EQ(unlink(named(1).c_str()), 0);
    // A newer socket elsewhere, through a link, is not taken; nor is
    // anything but a socket.
    ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0700), 0);
    socket_at(dir_ + "/elsewhere/1_interop");
    ASSERT_EQ(symlink("elsewhere/1_interop", named(1).c_str()), 0);
    EXPECT_EQ(newest(), named(live_)) << "a link";
    ASSERT_EQ(unlink(named(1).c_str()), 0);
    ASSERT_EQ(mkdir(named(1).c_str(), 0700), 0);
    EXPECT_EQ(newest(), named(live_)) << "a folder";
    // The folder may be given with a final '/'.
    char path[PATH_MAX];
    ASSERT_TRUE(newest_interop_socket(dir_ + "/", geteuid(), path));
    EXPECT_EQ(std::string(path), named(live_));
    EXPECT_FALSE(newest_interop_socket(dir_ + "/missing", geteuid(), path));
}

TEST_F(InteropSockets, OfTwoMadeInOneSecondTakesTheNewerByItsNanoseconds)
{
    socket_at(named(live_));
    socket_at(named(parent_));
    // Each in turn the newer, whichever the folder lists first.
    for (const pid_t newer : {live_, parent_}) {
        for (const pid_t pid : {live_, parent_}) {
            const timespec time{1700000000, pid == newer ? 900000000 : 100000000};
            const timespec times[2] = {time, time};
            ASSERT_EQ(utimensat(AT_FDCWD, named(pid).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        EXPECT_EQ(newest(), named(newer));
    }
}

TEST_F(InteropSockets, TakesOnlyRootsSocketsAndTheUsersOwn)
{
    // Anyone may make a socket in WSL's folder: one of another user's is
    // never taken, however new.
    socket_at(named(live_), 60);
    const uid_t me = geteuid();
    EXPECT_EQ(newest(me), named(live_));
    if (me != 0) {
        EXPECT_EQ(newest(me + 1), "(none)") << "the test's own socket, for another user";
        return;
    }
    // Root's older socket, and another user's newer one.
    socket_at(named(parent_));
    ASSERT_EQ(lchown(named(parent_).c_str(), 65534, 65534), 0);
    EXPECT_EQ(newest(0), named(live_)) << "another user's, for root";
    EXPECT_EQ(newest(1000), named(live_)) << "another user's, for a third";
    EXPECT_EQ(newest(65534), named(parent_)) << "the user's own";
}

TEST(ListFolder, ListsEveryEntryHoweverManyBatchesTheyTake)
{
    // 300 names of 60 bytes: some 24 KiB of records, where one batch reads 4 KiB.
    std::string dir = testing::TempDir() + "list_folder_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    for (int i = 0; i < 300; ++i) {
        const std::string name = dir + "/" + std::to_string(1000 + i) + std::string(56, 'x');
        std::ofstream(name) << "";
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int listed = 0;
    EXPECT_TRUE(list_folder(fd, [&listed](const char*) { ++listed; }));
    (void)close(fd);
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    EXPECT_EQ(listed, 302) << "with . and ..";
}

}  // namespace
}  // namespace codepages
