"""The environment that every build of a release runs in, and the folder
that holds what a run makes on the way."""

import contextlib
import os
import re
import shutil
import stat
import tempfile

from .messages import step

# What CMake takes from the environment on its first run (compilers, flags,
# generator, build type, toolchain) and what gcc takes at every run (search
# paths). On a machine that sets any of them, the packages would come out
# different.
BUILD_SETTINGS = (
    "CC", "CXX", "RC", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "RCFLAGS",
    "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "GCC_EXEC_PREFIX",
    "COMPILER_PATH",
    "CMAKE_GENERATOR", "CMAKE_GENERATOR_PLATFORM", "CMAKE_GENERATOR_TOOLSET",
    "CMAKE_GENERATOR_INSTANCE", "CMAKE_BUILD_TYPE", "CMAKE_CONFIGURATION_TYPES",
    "CMAKE_TOOLCHAIN_FILE", "CMAKE_PREFIX_PATH", "CMAKE_INSTALL_PREFIX",
    "CMAKE_INSTALL_MODE", "DESTDIR", "LANGUAGE",
)


def clean():
    """Nothing of the caller's environment may change what the build makes:
    neither the build settings above, nor the locale, the time zone (ZIP
    file times are local times) or the umask (CPack makes the members of a
    .deb with it)."""
    for name in BUILD_SETTINGS:
        os.environ.pop(name, None)
    os.environ["LC_ALL"] = "C.UTF-8"
    os.environ["TZ"] = "UTC"
    os.umask(0o022)


@contextlib.contextmanager
def temporary_files_in(folder):
    """Has this process and every program it runs keep their temporary
    files in folder, which the run removes, rather than in /tmp, where a
    run that is killed would leave them."""
    os.mkdir(folder)
    before, before_python = os.environ.get("TMPDIR"), tempfile.tempdir
    os.environ["TMPDIR"], tempfile.tempdir = folder, folder
    try:
        yield
    finally:
        tempfile.tempdir = before_python
        if before is None:
            del os.environ["TMPDIR"]
        else:
            os.environ["TMPDIR"] = before


# A run's work folder in the temporary folder: codepages-KIND-PID-START-…,
# named by the process that made it and when that process started, so
# that a later run tells a live run's folder from a dead one's without a
# moment when the two look alike.
_RUN_FOLDER = re.compile(r"codepages-([a-z]+)-([0-9]+)-([0-9]+)-[^/]*")


def _started(pid):
    """When the process pid started, in clock ticks since the boot, as
    /proc/PID/stat gives it; None where there is no such process."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as file:
            return file.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def _remove_dead_runs(base, kind):
    """Removes each work folder in base of a run of kind by this user whose
    process has ended without removing it: it was killed."""
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        found = _RUN_FOLDER.fullmatch(name)
        if not found or found.group(1) != kind:
            continue
        path = os.path.join(base, name)
        try:
            owner = os.lstat(path)
        except FileNotFoundError:
            continue
        if not stat.S_ISDIR(owner.st_mode) or owner.st_uid != os.getuid():
            continue
        if _started(found.group(2)) == found.group(3):
            continue
        step(f"removing {path}, which a run that was killed left")
        shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def run_folder(kind):
    """A folder of this run's own in the temporary folder (TMPDIR, or
    /tmp), for all it makes on the way, and the temporary folder of every
    program it runs: removed as the run ends, by an error or Ctrl-C too.
    A run that is killed cannot remove its own; the next run of kind by the
    same user does, as its process is gone."""
    base = tempfile.gettempdir()
    _remove_dead_runs(base, kind)
    pid = os.getpid()
    folder = tempfile.mkdtemp(prefix=f"codepages-{kind}-{pid}-{_started(pid)}-", dir=base)
    try:
        with temporary_files_in(os.path.join(folder, "tmp")):
            yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)
