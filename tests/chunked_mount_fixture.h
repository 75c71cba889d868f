// The FUSE filesystem of the tests' own that CHUNKED_MOUNT names, mounted
// for each test in a folder of its own; see chunked_mount.cpp for what it
// holds. Where it is not built, or FUSE cannot be mounted, the test skips
// and says why.
#ifndef CODEPAGES_TESTS_CHUNKED_MOUNT_FIXTURE_H
#define CODEPAGES_TESTS_CHUNKED_MOUNT_FIXTURE_H

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace codepages {

class ChunkedMount : public testing::Test {
protected:
    void SetUp() override
    {
        const char* daemon = std::getenv("CHUNKED_MOUNT");
        if (daemon == nullptr)
            GTEST_SKIP() << "no FUSE filesystem of the tests' own is built here: libfuse3-dev and pkg-config are "
                            "not installed, or this is a build for another machine";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "/dev/fuse is missing: this kernel or container offers no FUSE";
        std::string pattern = testing::TempDir() + "chunked_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mount_ = pattern;
        const std::string log = mount_ + ".err";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::FILE* err = std::freopen(log.c_str(), "w", stderr);
            (void)err;
            execl(daemon, daemon, mount_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        daemon_ = pid;
        for (int i = 0; i < 200; ++i) {
            struct stat status {};
            if (stat((mount_ + "/fails").c_str(), &status) == 0)
                return;
            int ended;
            if (waitpid(daemon_, &ended, WNOHANG) == daemon_) {
                daemon_ = 0;
                std::string why;
                std::getline(std::ifstream(log), why);
                GTEST_SKIP() << "FUSE cannot be mounted here: " << why;
            }
            usleep(10000);
        }
        FAIL() << "the filesystem did not appear at " << mount_;
    }
    void TearDown() override
    {
        if (daemon_ > 0) {
            (void)kill(daemon_, SIGTERM);  // it unmounts as it ends
            int ended;
            (void)waitpid(daemon_, &ended, 0);
        }
        if (!mount_.empty()) {
            (void)rmdir(mount_.c_str());
            (void)std::remove((mount_ + ".err").c_str());
        }
    }
    std::string mount_;
    pid_t daemon_ = 0;
};

}  // namespace codepages

#endif
