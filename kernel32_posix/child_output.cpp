#include "child_output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "folder.h"
#include "path.h"

// close_range() came with Linux 5.9, after the C library that the packages
// are built against: its syscall.h names no SYS_close_range, and the
// kernel's headers alone know the number.
#ifndef SYS_close_range
#define SYS_close_range __NR_close_range
#endif

namespace codepages {

namespace {

timespec now()
{
    timespec time{};
    (void)clock_gettime(CLOCK_MONOTONIC, &time);  // cannot fail for this clock
    return time;
}

// `time` plus `ms` milliseconds.
timespec later(timespec time, long ms)
{
    time.tv_sec += ms / 1000;
    time.tv_nsec += ms % 1000 * 1000000;
    if (time.tv_nsec >= 1000000000) {
        time.tv_sec += 1;
        time.tv_nsec -= 1000000000;
    }
    return time;
}

// The time from now to `deadline`, none once it has passed. Subtraction
// alone: a 64-bit division would call into libgcc on 32-bit ARM.
timespec remaining(const timespec& deadline)
{
    const timespec time = now();
    timespec left{deadline.tv_sec - time.tv_sec, deadline.tv_nsec - time.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += 1000000000;
    }
    if (left.tv_sec < 0)
        return {};
    return left;
}

bool passed(const timespec& deadline)
{
    const timespec left = remaining(deadline);
    return left.tv_sec == 0 && left.tv_nsec == 0;
}

enum class Output { ended, too_long, timed_out, failed };

// Reads `fd` into `out` until the writer closes it, the deadline passes or
// more than `capacity` bytes arrive.
Output read_until_end(int fd, const timespec& deadline, char* out, std::size_t capacity, std::size_t& size)
{
    size = 0;
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        const timespec left = remaining(deadline);
        const int ready = ppoll(&readable, 1, &left, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Output::failed;
        if (ready == 0)
            return Output::timed_out;

        // Once `out` is full, one byte more tells whether the output ends there.
        char spare;
        char* into = size < capacity ? out + size : &spare;
        const std::size_t room = size < capacity ? capacity - size : 1;
        const ssize_t got = read(fd, into, room);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0)
            return Output::failed;
        if (got == 0)
            return Output::ended;
        if (into == &spare)
            return Output::too_long;
        size += static_cast<std::size_t>(got);
    }
}

// Waits for `pid` to exit until `deadline`, and reaps it. WSL 1 offers no
// pidfd to poll, so the child is looked at every millisecond; it has usually
// exited by the time its output ends.
bool reaped_by(pid_t pid, const timespec& deadline, int& status)
{
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return false;
        if (passed(deadline))
            return false;
        const timespec millisecond{0, 1000000};
        (void)ppoll(nullptr, 0, &millisecond, nullptr);  // woken early by a signal: look again
    }
}

// Kills the child and its process group, with whatever it started, and
// reaps it if it dies within the grace. A child stuck in the kernel, such
// as in a lookup on a drive that never answers, cannot die until the kernel
// lets it go; it is left then, for init to reap once this process has ended.
void kill_and_reap(pid_t pid)
{
    // The group's kill fails only when it is gone already; the child's own
    // covers one killed before it made its group.
    (void)kill(-pid, SIGKILL);
    (void)kill(pid, SIGKILL);
    constexpr long kGraceMs = 500;
    int status;
    (void)reaped_by(pid, later(now(), kGraceMs), status);
}

// Makes `fd` the descriptor `target`.
bool move_to(int fd, int target) { return fd == target || dup2(fd, target) == target; }

// A descriptor's number, as /proc/self/fd names it; -1 for any other name.
int descriptor_named(const char* name)
{
    int fd = 0;
    const char* digit = name;
    for (; *digit >= '0' && *digit <= '9'; ++digit) {
        if (fd > (INT_MAX - 9) / 10)
            return -1;
        fd = fd * 10 + (*digit - '0');
    }
    return digit != name && *digit == '\0' ? fd : -1;
}

// Closes every descriptor from 3 on that /proc/self/fd lists.
bool close_listed_from_3()
{
    const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return false;
    const bool listed = list_folder(listing, [listing](const char* name) {
        const int fd = descriptor_named(name);
        if (fd >= 3 && fd != listing)
            (void)close(fd);  // the listing goes on by number, whatever is closed
    });
    (void)close(listing);
    return listed;
}

// Closes every descriptor from 3 on, with close_range(), for which the C
// libraries that the program is built against have no wrapper. WSL 1 has
// no close_range() at all: there each descriptor that /proc/self/fd lists
// is closed in turn or, without /proc, each one below the hard limit. Not
// the soft limit: a caller may have lowered it below a descriptor that it
// holds open.
bool close_from_3()
{
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0 || close_listed_from_3())
        return true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    for (rlim_t fd = 3; fd < limit.rlim_max && fd <= INT_MAX; ++fd)
        (void)close(static_cast<int>(fd));  // most are not open
    return true;
}

// The child, from its start as a copy of this process to the program's: it
// dies with `parent`; its output goes into `pipe_in`, /dev/null is its input
// and error, and no other descriptor stays open; it has a process group of
// its own, which keeps a terminal's Ctrl-C from reaching it as it reaches
// the parent; it starts with no signal blocked and SIGPIPE, which this
// process ignores, back at its default; and it runs in its own folder,
// the first of `folders` that holds it.
[[noreturn]] void become(const char* const folders[], const char* name, char* const argv[], char* const envp[],
                         int pipe_in, pid_t parent)
{
    // The parent may have died before the request: then nothing would come.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    // The pipe goes to 1 before /dev/null goes to 0 and 2, either of which
    // could be where the pipe was. Neither is close-on-exec, so either may
    // stay where it is; the copies that are not needed are closed below.
    const int null = open("/dev/null", O_RDWR);
    sigset_t none;
    if (null >= 0 && move_to(pipe_in, STDOUT_FILENO) && move_to(null, STDIN_FILENO) &&
        move_to(STDIN_FILENO, STDERR_FILENO) && close_from_3() && setpgid(0, 0) == 0 &&
        signal(SIGPIPE, SIG_DFL) != SIG_ERR && sigemptyset(&none) == 0 &&
        sigprocmask(SIG_SETMASK, &none, nullptr) == 0) {
        // Its name alone once in its folder: the folder may be relative.
        char path[PATH_MAX];
        struct stat status;
        for (const char* const* folder = folders; *folder != nullptr; ++folder) {
            if (!join_path(*folder, name, path) || fstatat(AT_FDCWD, path, &status, 0) != 0)
                continue;
            if (chdir(*folder) == 0)
                (void)execve(name, argv, envp);
            else
                (void)execve(path, argv, envp);
            break;
        }
    }
    _exit(127);  // as a shell says that a program could not run
}

bool run(const char* const folders[], const char* name, char* const argv[], char* const envp[],
         const timespec& deadline, char* out, std::size_t capacity, std::size_t& size)
{
    // Not close-on-exec: the child keeps its end, and closes the rest.
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    const int pipe_out = ends[0], pipe_in = ends[1];

    // Not posix_spawn() or vfork(): they hold the parent until the child
    // has started the program, and a program on a drive that never answers
    // never starts. The child makes only plain system calls until exec,
    // through the C library's wrappers, so it needs none of what fork()
    // sets up.
    const pid_t parent = getpid();
    const pid_t pid = copy_of_this_process();
    if (pid == 0)
        become(folders, name, argv, envp, pipe_in, parent);
    (void)close(pipe_in);  // the output ends when the child closes its copy
    if (pid < 0) {
        (void)close(pipe_out);
        return false;
    }
    // The child makes its group too; whichever comes first, the group
    // exists before a kill needs it. It fails once the child has started
    // the program, and needs it no more.
    (void)setpgid(pid, pid);

    const Output output = read_until_end(pipe_out, deadline, out, capacity, size);
    (void)close(pipe_out);  // read-only: nothing can be lost at close

    int status = 0;
    if (output != Output::ended || !reaped_by(pid, deadline, status)) {
        kill_and_reap(pid);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

pid_t copy_of_this_process()
{
    // clone() with no flags but the signal that tells of the child's end,
    // and no stack of its own, which all its other arguments, 0, mean the
    // same on every architecture but s390, where the stack comes first.
#if defined(__s390__)
    return static_cast<pid_t>(syscall(SYS_clone, 0, SIGCHLD, 0, 0, 0));
#else
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

bool run_for_output(const char* const folders[], const char* name, char* const argv[], char* const envp[],
                    int timeout_ms, char* out, std::size_t capacity, std::size_t& size)
{
    const timespec deadline = later(now(), timeout_ms);
    // SIGCHLD at its default while the child runs: where the caller left it
    // ignored, which a program inherits across exec, the kernel reaps
    // children itself, and waiting for one fails. Ignored or at its default
    // are all it can be, as no handler survives exec and the program sets
    // none, so signal() puts it back as it was.
    const auto callers = signal(SIGCHLD, SIG_DFL);
    if (callers == SIG_ERR)
        return false;
    const bool ran = run(folders, name, argv, envp, deadline, out, capacity, size);
    (void)signal(SIGCHLD, callers);  // cannot fail for a valid signal number
    if (!ran)
        size = 0;
    return ran;
}

}  // namespace codepages
