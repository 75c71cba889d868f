#include "interop.h"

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
    std::string newest() const
    {
        char path[PATH_MAX];
        return newest_interop_socket(dir_, path) ? path : "(none)";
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
    ASSERT_TRUE(newest_interop_socket(dir_ + "/", path));
    EXPECT_EQ(std::string(path), named(live_));
    EXPECT_FALSE(newest_interop_socket(dir_ + "/missing", path));
}

}  // namespace
}  // namespace codepages
