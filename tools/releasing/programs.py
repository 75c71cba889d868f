"""Running other programs, and finding them."""

import ctypes
import os
import shutil
import signal
import subprocess


def output(*args, cwd=None, check=True):
    """The standard output of the program run with args, as text. Its standard
    error goes to ours. With check, a failure raises CalledProcessError."""
    return subprocess.run(args, cwd=cwd, check=check, text=True, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE).stdout


def quiet_output(*args, env=None):
    """The standard output of a query whose failures and complaints mean
    only "nothing found": dpkg-query -S on a file of no package, say."""
    return subprocess.run(args, env=env, check=False, text=True,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


def path_of(program):
    """The path of program: itself when it is a path, else where PATH finds
    it, or None."""
    if program.startswith("/"):
        return program
    return shutil.which(program)


def installed(program):
    return shutil.which(program) is not None


def in_chunks(items, size=500):
    """items in lists of at most size, so that no command line grows too long."""
    items = list(items)
    for start in range(0, len(items), size):
        yield items[start:start + size]


def without(env_names):
    """A copy of this process's environment without the variables named."""
    return {name: value for name, value in os.environ.items() if name not in env_names}


def quiet_run(*args):
    """Runs a program for its status alone."""
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, check=False)


_PR_SET_PDEATHSIG = 1
_LIBC = ctypes.CDLL(None, use_errno=True)
_THIS_PROCESS = os.getpid()


def ending_with_this_process():
    """Given as preexec_fn to a program that writes where a later run of
    this tool works (gpg signing, rpmsign, apt-ftparchive, createrepo_c,
    dpkg-deb and rpmbuild building): it gets SIGKILL as this process dies,
    however it dies, SIGKILL too (PR_SET_PDEATHSIG), and ends at once where
    this process is gone already. Those that only read need none; what a
    program starts as a daemon of its own, as gpg its agent, is not its
    child's to end."""
    if _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != _THIS_PROCESS:
        os._exit(127)
