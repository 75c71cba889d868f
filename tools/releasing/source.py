"""The source of a release: the checked-out commit, its version and its
tarball."""

import re
import subprocess

from .messages import Failure
from . import programs


def require_committed(top):
    """A work tree that differs from its commit would be built, but the
    tarball would not hold what was built."""
    try:
        status = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"],
                                cwd=top, text=True, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    except FileNotFoundError:
        status = None
    if status is None or status.returncode != 0:
        raise Failure(f"not a git checkout: {top}")
    changed = status.stdout
    if changed:
        raise Failure("uncommitted changes to tracked files; commit or stash them first:\n"
                      + changed.rstrip("\n"))


def project_version(top):
    """The VERSION of the project() in CMakeLists.txt."""
    with open(f"{top}/CMakeLists.txt", encoding="utf-8") as lists:
        for line in lists:
            found = re.fullmatch(r" *VERSION ([0-9][0-9.]*)", line.rstrip("\n"))
            if found:
                return found.group(1)
    raise Failure("no VERSION in CMakeLists.txt")


def head_commit(top):
    return programs.output("git", "rev-parse", "HEAD", cwd=top).strip()


def commit_time(top):
    """The commit's time, in seconds since 1970: the release's
    SOURCE_DATE_EPOCH unless the caller chose one."""
    return programs.output("git", "log", "-1", "--format=%ct", cwd=top).strip()


def make_tarball(top, version, path):
    """The source of the commit, under codepages-VERSION/, in path.
    tar.umask is set here because its default can come from the user's git
    configuration; gzip -n leaves out the name and time."""
    with open(path, "wb") as tarball:
        archive = subprocess.Popen(
            ["git", "-c", "tar.umask=0022", "archive", "--format=tar",
             f"--prefix=codepages-{version}/", "HEAD"],
            cwd=top, stdout=subprocess.PIPE)
        compressed = subprocess.run(["gzip", "-9n"], stdin=archive.stdout, stdout=tarball,
                                    check=False)
        archive.stdout.close()
        if archive.wait() != 0 or compressed.returncode != 0:
            raise Failure("git archive | gzip failed")
