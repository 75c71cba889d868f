#include "child_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/time.h>
#include <csignal>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "chunked_mount_fixture.h"

extern char** environ;

namespace codepages {
namespace {

// The folder of sh, sed and the rest, as a list of one.
const char* const kBin[] = {"/bin", nullptr};

// Runs `script` with /bin/sh, as run_for_output runs any program.
class RunForOutput : public testing::Test {
protected:
    bool run(const char* script, int timeout_ms = 5000)
    {
        char sh[] = "sh", c[] = "-c";
        std::string text = script;
        char* const argv[] = {sh, c, text.data(), nullptr};
        return run_for_output(kBin, "sh", argv, environ, timeout_ms, out_, sizeof out_, size_);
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

TEST_F(RunForOutput, StartsTheProgramInItsOwnFolderWithItsErrorsDiscarded)
{
    // The program's folder: one of the test's own, where "sh" leads to the
    // shell. (Not /bin itself: under qemu's user mode, which runs these
    // tests for other architectures, this process may see another /bin.)
    std::string folder = testing::TempDir() + "child_output_XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    ASSERT_EQ(symlink("/bin/sh", (folder + "/sh").c_str()), 0);
    char real_folder[PATH_MAX];
    ASSERT_NE(realpath(folder.c_str(), real_folder), nullptr);
    // This process's folder is any other, even one that has been removed.
    char* const callers = getcwd(nullptr, 0);
    ASSERT_NE(callers, nullptr);
    std::string removed = testing::TempDir() + "child_output_XXXXXX";
    ASSERT_NE(mkdtemp(removed.data()), nullptr);
    ASSERT_EQ(chdir(removed.c_str()), 0);
    ASSERT_EQ(rmdir(removed.c_str()), 0);
    // Writing to standard error must not fail the program.
    char sh[] = "sh", c[] = "-c", script[] = "printf x >&2 || exit 1; pwd -P";
    char* const argv[] = {sh, c, script, nullptr};
    const char* const folders[] = {folder.c_str(), nullptr};
    const bool ran = run_for_output(folders, "sh", argv, environ, 5000, out_, sizeof out_, size_);
    ASSERT_EQ(chdir(callers), 0);
    std::free(callers);
    (void)std::remove((folder + "/sh").c_str());
    (void)rmdir(folder.c_str());
    ASSERT_TRUE(ran);
    EXPECT_EQ(output(), std::string(real_folder) + "\n");
}

// A folder that refuses a change into it, while what it holds runs.
class FolderThatRefusesEntry : public ChunkedMount {};

TEST_F(FolderThatRefusesEntry, StartsTheProgramAllTheSameWhereTheCallerIs)
{
    const std::string folder = mount_ + "/no-entry";
    ASSERT_NE(chdir(folder.c_str()), 0) << "the folder can be entered";
    char caller[PATH_MAX];
    ASSERT_NE(getcwd(caller, sizeof caller), nullptr);
    char sh[] = "sh", c[] = "-c", script[] = "pwd";
    char* const argv[] = {sh, c, script, nullptr};
    const char* const folders[] = {folder.c_str(), nullptr};
    char out[PATH_MAX + 1];
    std::size_t size = 0;
    ASSERT_TRUE(run_for_output(folders, "sh", argv, environ, 5000, out, sizeof out, size));
    EXPECT_EQ(std::string_view(out, size), std::string(caller) + "\n");
}

TEST_F(RunForOutput, StartsTheProgramFromTheFirstFolderThatHoldsIt)
{
    // Folders of the test's own: one missing, one empty, and two that hold
    // "sh", a link to the shell.
    std::string base = testing::TempDir() + "child_output_XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    const std::string missing = base + "/missing", empty = base + "/empty", first = base + "/first",
                      second = base + "/second";
    for (const std::string& folder : {empty, first, second})
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string& folder : {first, second})
        ASSERT_EQ(symlink("/bin/sh", (folder + "/sh").c_str()), 0);
    char sh[] = "sh", c[] = "-c", script[] = "pwd -P";
    char* const argv[] = {sh, c, script, nullptr};
    const char* const folders[] = {missing.c_str(), empty.c_str(), first.c_str(), second.c_str(), nullptr};
    EXPECT_TRUE(run_for_output(folders, "sh", argv, environ, 5000, out_, sizeof out_, size_));
    const std::string started_in(output());
    ASSERT_EQ(unlink((first + "/sh").c_str()), 0);
    EXPECT_TRUE(run_for_output(folders, "sh", argv, environ, 5000, out_, sizeof out_, size_));
    const std::string then_in(output());
    // The first that holds it is the one, even where it cannot run.
    std::ofstream(first + "/sh") << "";
    EXPECT_FALSE(run_for_output(folders, "sh", argv, environ, 5000, out_, sizeof out_, size_));
    (void)std::system(("rm -rf '" + base + "'").c_str());
    EXPECT_TRUE(started_in.ends_with("/first\n")) << started_in;
    EXPECT_TRUE(then_in.ends_with("/second\n")) << then_in;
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
    const char* const nowhere[] = {"/nonexistent", nullptr};
    EXPECT_FALSE(run_for_output(nowhere, "missing", argv, environ, 1000, out_, sizeof out_, size_));
    EXPECT_FALSE(run_for_output(kBin, "missing", argv, environ, 1000, out_, sizeof out_, size_));
    const char* const none[] = {nullptr};
    EXPECT_FALSE(run_for_output(none, "sh", argv, environ, 1000, out_, sizeof out_, size_));
}

// The bit of `signal` in a mask of /proc/PID/status, as "SigBlk 0000000000010000".
bool in_mask(std::string_view masks, std::string_view name, int signal)
{
    const std::size_t at = masks.find(std::string(name) + " ");
    if (at == std::string_view::npos)
        return true;  // shows up as a failure either way
    const unsigned long long mask = std::stoull(std::string(masks.substr(at + name.size() + 1, 16)), nullptr, 16);
    return (mask >> (signal - 1) & 1) != 0;
}

TEST_F(RunForOutput, GivesTheChildNothingToWaitOnAndNoDescriptorButItsOwn)
{
    // Standard input is a pipe of the test's own, which the child must not
    // get: the test may run with /dev/null as its input already. So is a
    // descriptor left open across exec, as a caller may leave one.
    int input[2], stray[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(stray), 0);
    const int saved_input = dup(STDIN_FILENO);
    ASSERT_GE(saved_input, 0);
    ASSERT_EQ(dup2(input[0], STDIN_FILENO), STDIN_FILENO);
    ASSERT_EQ(dup2(stray[1], 77), 77);
    // The listing goes to a file first: in a pipeline of its own, the shell
    // would hold that pipe's ends open while ls lists its descriptors.
    const std::string listing = testing::TempDir() + "child_output_fds_" + std::to_string(getpid());
    const std::string script = "readlink /proc/$$/fd/0 /proc/$$/fd/2; test -e /proc/$$/fd/77 && echo 77; "
                               "ls -l /proc/$$/fd >'" + listing + "'; grep -c pipe: '" + listing + "'";
    const bool ran = run(script.c_str());
    (void)std::remove(listing.c_str());
    ASSERT_EQ(dup2(saved_input, STDIN_FILENO), STDIN_FILENO);
    for (int fd : {input[0], input[1], stray[0], stray[1], 77, saved_input})
        (void)close(fd);
    ASSERT_TRUE(ran);
    // Of pipes, only its output: not the test's input, not the stray one.
    EXPECT_EQ(output(), "/dev/null\n/dev/null\n1\n");
}

TEST_F(RunForOutput, StartsTheChildWithNoSignalBlockedAndSigpipeAtItsDefault)
{
    // This process ignores SIGPIPE, as the program does, and a caller may
    // have left signals blocked, which a program inherits across exec.
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, callers;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &callers), 0);
    // sed itself, as a shell may clear its mask when it starts.
    char sed[] = "sed", n[] = "-n", script[] = "s/^\\(SigBlk\\|SigIgn\\):[[:space:]]*/\\1 /p", status[] = "/proc/self/status";
    char* const argv[] = {sed, n, script, status, nullptr};
    const bool ran = run_for_output(kBin, "sed", argv, environ, 5000, out_, sizeof out_, size_);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &callers, nullptr), 0);
    (void)std::signal(SIGPIPE, old);
    ASSERT_TRUE(ran);
    const std::string masks(output());
    EXPECT_FALSE(in_mask(masks, "SigBlk", SIGUSR1)) << masks;
    EXPECT_FALSE(in_mask(masks, "SigBlk", SIGTERM)) << masks;
    EXPECT_FALSE(in_mask(masks, "SigIgn", SIGPIPE)) << masks;
}

TEST_F(RunForOutput, AnswersWhetherTheCallerIgnoresOrBlocksSigchld)
{
    // Ignored, the kernel would reap the child itself; blocked, nothing
    // should change. Either way the caller's setting is left as it was.
    const auto old = std::signal(SIGCHLD, SIG_IGN);
    EXPECT_TRUE(run("printf 1250")) << "SIGCHLD ignored";
    EXPECT_EQ(output(), "1250");
    EXPECT_EQ(std::signal(SIGCHLD, old), SIG_IGN);

    sigset_t blocked, callers;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &callers), 0);
    EXPECT_TRUE(run("printf 852")) << "SIGCHLD blocked";
    EXPECT_EQ(output(), "852");
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &callers, nullptr), 0);
}

void on_alarm(int) {}

TEST_F(RunForOutput, WaitsOnThroughSignalsThatInterruptIt)
{
    // A timer every 5 ms, whose handler asks for no restart: each signal
    // interrupts whatever call the wait is in.
    struct sigaction alarm {}, callers;
    alarm.sa_handler = on_alarm;
    ASSERT_EQ(sigaction(SIGALRM, &alarm, &callers), 0);
    itimerval every_5ms{{0, 5000}, {0, 5000}}, off{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);
    const bool ran = run("sleep 0.2; printf 1251; exec 1>&-; sleep 0.1");
    ASSERT_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);
    ASSERT_EQ(sigaction(SIGALRM, &callers, nullptr), 0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(output(), "1251");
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
