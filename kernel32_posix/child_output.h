// Running another program for what it prints, with a deadline and a bound.
#ifndef CODEPAGES_CHILD_OUTPUT_H
#define CODEPAGES_CHILD_OUTPUT_H

#include <cstddef>
#include <sys/types.h>

namespace codepages {

// A copy of this process, as fork() makes one, made by clone() alone:
// returns 0 in the child, the child's ID in this process, or -1. Not the C
// library's fork(): under qemu's user mode, which runs the programs of
// other architectures in tests, glibc's child may crash or hang before it
// returns.
pid_t copy_of_this_process();

// Runs the program `name` directly, with no shell, from the first of
// `folders` (a null pointer after the last) that holds it, with the
// arguments `argv` (argv[0] its name, a null pointer last) and the
// environment `envp`. It starts in that folder, whatever this process's own
// is; where the folder cannot be entered, it is still started, in this
// process's folder. The folders are looked at by the child alone: one on a
// drive that never answers holds up the child, which the deadline ends, and
// never this process. Its standard input is /dev/null, its standard error
// is discarded, and its standard output is read into `out`, `capacity`
// bytes at most; it gets no other descriptor of this process. It runs in a
// process group of its own, with no signal blocked and SIGPIPE at its
// default, and is killed when this process ends, however it ends. Whatever
// signals the caller left ignored or blocked, SIGCHLD among them, do not
// change the result.
//
// Returns true, with `size` set to what it wrote, when it exited with status
// 0 within `timeout_ms` milliseconds, having written at most `capacity`
// bytes. Otherwise returns false: it could not be started, it exited with
// another status or by a signal, it wrote more, or it ran past the deadline.
// A child that has not exited when the call gives up is killed with its
// process group and reaped; one that cannot die at once is waited for half
// a second at most, and then left for init to reap.
bool run_for_output(const char* const folders[], const char* name, char* const argv[], char* const envp[],
                    int timeout_ms, char* out, std::size_t capacity, std::size_t& size);

}  // namespace codepages

#endif
