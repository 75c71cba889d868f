#include "child_output.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The program is linked with -z now, so when it starts, the dynamic loader
// looks up every function that it imports from the C library, at some 700
// instructions each, on every run. This file runs only in WSL. Rather than
// the dozen imports of fork, exec, poll, wait and the clock, which every run
// elsewhere would pay for, it makes its system calls through one import,
// syscall(), with calls and arguments that are the same on every Linux
// architecture.

// musl names the clock_gettime that takes 32-bit time, the one of 32-bit
// architectures that KernelTimespec below fits, by what it takes.
#if !defined(SYS_clock_gettime) && defined(SYS_clock_gettime32)
#define SYS_clock_gettime SYS_clock_gettime32
#endif

namespace codepages {

namespace {

// The time of ppoll and clock_gettime as the kernel takes them: two longs.
// On 32-bit architectures these calls take 32-bit time, whatever the C
// library's own struct timespec holds.
struct KernelTimespec {
    long tv_sec;
    long tv_nsec;
};

KernelTimespec now()
{
    KernelTimespec time{};
    (void)syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &time);  // cannot fail for this clock
    return time;
}

// Milliseconds from now to `deadline`, rounded up, 0 once it has passed. In
// longs, which on 32-bit ARM divide without a call into libgcc, as 64-bit
// numbers would not; the difference is a few seconds.
long remaining_ms(const KernelTimespec& deadline)
{
    const KernelTimespec time = now();
    const long ms = (deadline.tv_sec - time.tv_sec) * 1000 + (deadline.tv_nsec - time.tv_nsec + 999999) / 1000000;
    return ms > 0 ? ms : 0;
}

// Waits until `fd` can be read or `ms` milliseconds have passed; with no
// `fd` (-1), just waits. Returns what poll() does.
long wait_for(int fd, long ms)
{
    pollfd readable{fd, POLLIN, 0};
    KernelTimespec timeout{ms / 1000, ms % 1000 * 1000000};
    return syscall(SYS_ppoll, fd < 0 ? nullptr : &readable, fd < 0 ? 0 : 1, &timeout, nullptr, 0);
}

enum class Output { ended, too_long, timed_out, failed };

// Reads `fd` into `out` until the writer closes it, the deadline passes or
// more than `capacity` bytes arrive.
Output read_until_end(int fd, const KernelTimespec& deadline, char* out, std::size_t capacity, std::size_t& size)
{
    size = 0;
    for (;;) {
        const long ready = wait_for(fd, remaining_ms(deadline));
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

// Waits for `pid` to exit until the deadline. WSL 1 offers no pidfd to poll,
// so the child is looked at every millisecond; it has usually exited by the
// time its output ends.
bool exited_by(pid_t pid, const KernelTimespec& deadline, int& status)
{
    for (;;) {
        const long done = syscall(SYS_wait4, pid, &status, WNOHANG, nullptr);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return false;
        if (remaining_ms(deadline) == 0)
            return false;
        (void)wait_for(-1, 1);  // woken early by a signal: look again
    }
}

// Kills the child's process group, with whatever it started, and reaps the
// child.
void kill_and_reap(pid_t pid)
{
    (void)syscall(SYS_kill, -pid, SIGKILL);  // fails only when the group is gone already
    int status;
    while (syscall(SYS_wait4, pid, &status, 0, nullptr) < 0 && errno == EINTR) {
    }
}

// Makes `fd` the descriptor `target`, open across exec.
bool move_to(int fd, int target)
{
    if (fd == target)
        return syscall(SYS_fcntl, fd, F_SETFD, 0) == 0;
    return syscall(SYS_dup3, fd, target, 0) == target;
}

// The child, from the copy of this process to the program's start: its
// output into `pipe_in`, /dev/null for the rest, a process group of its own,
// and SIGPIPE, which this process ignores, back at its default. The copy was
// made without the C library's fork(), so until exec it makes nothing but
// system calls.
[[noreturn]] void become(const char* path, char* const argv[], char* const envp[], int pipe_in)
{
    // The pipe goes to 1 before /dev/null goes to 0 and 2, which could be
    // where the pipe was.
    const long null = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0 && move_to(pipe_in, STDOUT_FILENO) && move_to(static_cast<int>(null), STDIN_FILENO) &&
        syscall(SYS_dup3, STDIN_FILENO, STDERR_FILENO, 0) == STDERR_FILENO && syscall(SYS_setpgid, 0, 0) == 0 &&
        signal(SIGPIPE, SIG_DFL) != SIG_ERR)
        (void)syscall(SYS_execve, path, argv, envp);
    (void)syscall(SYS_exit_group, 127);  // as a shell says that a program could not run
    __builtin_unreachable();
}

}  // namespace

bool run_for_output(const char* path, char* const argv[], char* const envp[], int timeout_ms, char* out,
                    std::size_t capacity, std::size_t& size)
{
    size = 0;
    KernelTimespec deadline = now();
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += timeout_ms % 1000 * 1000000L;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }

    int ends[2];
    if (syscall(SYS_pipe2, ends, O_CLOEXEC) != 0)
        return false;
    const int pipe_out = ends[0], pipe_in = ends[1];

    // A child with its own copy of memory, as fork() makes: clone with no
    // flags but the signal that tells of its end.
    const long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        become(path, argv, envp, pipe_in);
    (void)close(pipe_in);  // the output ends when the child closes its copy
    if (pid < 0) {
        (void)close(pipe_out);
        return false;
    }

    const Output output = read_until_end(pipe_out, deadline, out, capacity, size);
    (void)close(pipe_out);  // read-only: nothing can be lost at close

    int status = 0;
    if (output != Output::ended || !exited_by(static_cast<pid_t>(pid), deadline, status)) {
        kill_and_reap(static_cast<pid_t>(pid));
        size = 0;
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        size = 0;
        return false;
    }
    return true;
}

}  // namespace codepages
