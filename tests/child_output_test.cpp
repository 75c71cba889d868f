#include "child_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <csignal>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace codepages {
namespace {

// Runs `script` with /bin/sh, as run_for_output runs any program.
class RunForOutput : public testing::Test {
protected:
    bool run(const char* script, int timeout_ms = 5000)
    {
        char sh[] = "sh", c[] = "-c";
        std::string text = script;
        char* const argv[] = {sh, c, text.data(), nullptr};
        return run_for_output("/bin/sh", argv, environ, timeout_ms, out_, sizeof out_, size_);
    }
    std::string_view output() const { return {out_, size_}; }

    char out_[64]{};
    std::size_t size_ = 99;
};

TEST_F(RunForOutput, ReturnsWhatTheProgramPrints)
{
    ASSERT_TRUE(run("printf 'ACP 1251'"));
    EXPECT_EQ(output(), "ACP 1251");
    ASSERT_TRUE(run("true"));
    EXPECT_EQ(output(), "");
    ASSERT_TRUE(run("head -c 64 /dev/zero")) << "exactly the capacity";
    EXPECT_EQ(size_, 64u);
}

TEST_F(RunForOutput, FailsForAnyOtherEnd)
{
    for (const char* script : {
             "echo 1252; exit 1",                 // a status but 0
             "echo 1252; kill -KILL $$",          // killed
             "head -c 65 /dev/zero",              // one byte too many
             "head -c 100000 /dev/zero",          // far too many, and blocked writing them
         }) {
        SCOPED_TRACE(script);
        EXPECT_FALSE(run(script));
        EXPECT_EQ(size_, 0u);
    }
    char name[] = "missing";
    char* const argv[] = {name, nullptr};
    EXPECT_FALSE(run_for_output("/nonexistent/missing", argv, environ, 1000, out_, sizeof out_, size_));
}

TEST_F(RunForOutput, GivesTheChildNothingToWaitOnAndSigpipeAtItsDefault)
{
    // This process ignores SIGPIPE, as the program does; signal 13's bit is
    // 0x1000 in the mask of ignored signals.
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(run("readlink /proc/self/fd/0 /proc/self/fd/2; "
                    "sed -n 's/^SigIgn:.*\\(.\\)...$/\\1/p' /proc/self/status"));
    (void)std::signal(SIGPIPE, old);
    std::string_view text = output();
    EXPECT_EQ(text.substr(0, 20), "/dev/null\n/dev/null\n");
    const char ignored = text.size() > 20 ? text[20] : '?';
    EXPECT_EQ((ignored - '0') & 1, 0) << "SIGPIPE still ignored: " << text;
}

// Whether a process has ended: gone, or dead and waiting for whoever
// inherited it to reap it.
bool ended(pid_t pid)
{
    for (int i = 0; i < 100; ++i) {
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
        const std::size_t state = stat.rfind(") ");
        if (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(RunForOutput, KillsAndReapsAProgramThatRunsPastTheDeadline)
{
    std::string dir = testing::TempDir() + "child_output_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string pids = dir + "/pids";
    // One that keeps its output open, and one that closes it but stays.
    for (const char* first : {"", "exec 1>&-; "}) {
        const std::string script = std::string(first) + "sleep 30 & echo $$ $! >'" + pids + "'; wait";
        SCOPED_TRACE(script);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(run(script.c_str(), 500));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(500));
        EXPECT_LT(took, std::chrono::milliseconds(1500));

        // Both the child and what it started are gone.
        pid_t child = 0, grandchild = 0;
        std::ifstream(pids) >> child >> grandchild;
        ASSERT_GT(child, 0);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(kill(child, 0) != 0 && errno == ESRCH) << "the child was not reaped";
        EXPECT_TRUE(ended(grandchild)) << "what the child started still runs";
    }
    (void)std::remove(pids.c_str());
    (void)rmdir(dir.c_str());
}

}  // namespace
}  // namespace codepages
