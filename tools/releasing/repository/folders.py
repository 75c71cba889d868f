"""The repository's folder on disk: the lock that a run holds, the work
folder beside REPO in which it makes the new repository, and the exchange
that puts the new repository in REPO's place.

The new repository starts as hard links to the old one's files, so that an
addition writes what it adds and little else. A file that the two share is
never opened for writing, nor its mode or times changed: whatever is to
change is written as a new file in the link's place (new_file, own_copy),
so REPO stays as it was until the exchange."""

import contextlib
import ctypes
import errno
import fcntl
import os
import shutil
import stat

from ..messages import Failure, step

# The repository's key, binary for apt's Signed-By and armoured for dnf's
# gpgkey, beside apt's and dnf's folders: all that its top folder holds.
KEYRING, ARMOURED = "codepages.pgp", "codepages.asc"
TOP_NAMES = ("deb", "rpm", KEYRING, ARMOURED)


@contextlib.contextmanager
def locked(folder):
    """Holds an exclusive lock on the folder that holds the repository for
    as long as the block runs, waiting, and saying so, where another run
    holds it. The lock goes with the process, however it ends, and its
    descriptor with no program that the run starts."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            step(f"another run is adding a release to a repository in {folder}; waiting for it to end")
            fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


def work_folder(repo):
    """The folder beside repo in which a run makes the new repository, and
    keeps every file it makes on the way."""
    return os.path.join(os.path.dirname(repo), f".{os.path.basename(repo)}.repository-work")


def require_repository(repo):
    """repo is absent, or a folder that a run made: the folders and files
    of a repository, none of them a link or anything but a folder or a
    regular file, so that nothing written there is written elsewhere. A
    link at repo itself is refused too: the exchange would put the new
    repository in the link's place, not where it leads."""
    if not os.path.lexists(repo):
        return
    if os.path.islink(repo):
        raise Failure(f"{repo} is a link, to {os.path.realpath(repo)}: name the repository's folder itself, "
                      "as a run puts a new folder in REPO's place; nothing was written")
    if not os.path.isdir(repo):
        raise Failure(f"{repo} is not a folder")
    for name in os.listdir(repo):
        if name not in TOP_NAMES:
            raise Failure(f"{repo} holds {name}, which is not part of a repository of codepages; "
                          "choose another folder")
    for folder, folders, names in os.walk(repo):
        for name in folders + names:
            mode = os.lstat(os.path.join(folder, name)).st_mode
            if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                raise Failure(f"{os.path.join(folder, name)} is a link or a special file, which the repository "
                              "never holds; nothing was written")


def inode(path):
    found = os.lstat(path)
    return found.st_dev, found.st_ino


def inodes(top):
    """The inodes of the files below the folder top."""
    return {inode(os.path.join(folder, name)) for folder, _, names in os.walk(top) for name in names}


def link_tree(source, target):
    """Makes target a copy of the repository folder source, which
    require_repository found to hold folders and regular files alone, each
    file a hard link to source's. Returns the files' inodes, which the new
    repository shares with the old until it writes a file of its own in
    one's place."""
    shared = set()
    os.mkdir(target)
    for folder, folders, names in os.walk(source):
        below = os.path.relpath(folder, source)
        for name in folders:
            os.mkdir(os.path.join(target, below, name))
        for name in names:
            link_or_copy(os.path.join(folder, name), os.path.join(target, below, name))
            shared.add(inode(os.path.join(folder, name)))
    return shared


def link_or_copy(source, target):
    """Makes target the regular file source: a hard link, or, where the
    file system or its owner allows none, a copy."""
    try:
        os.link(source, target, follow_symlinks=False)
    except OSError as failure:
        if failure.errno not in (errno.EPERM, errno.EXDEV, errno.EMLINK, errno.EOPNOTSUPP):
            raise
        copy_file(source, target)


def copy_file(source, target):
    """Copies the regular file source, not through a link, to a new file
    target."""
    with open(os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC), "rb") as reading, \
            open(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644),
                 "wb") as writing:
        shutil.copyfileobj(reading, writing)


def new_file(path, data):
    """Writes data as a new file at path, in place of any file there, which
    may be shared with the old repository and is left as it was."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644),
              "wb") as file:
        file.write(data)


def own_copy(path):
    """Puts a copy of the file at path in its place, so that a program that
    changes the file in place (rpmsign does) leaves the old repository's
    file, shared until now, as it was."""
    copy = f"{path}.own"
    copy_file(path, copy)
    os.replace(copy, path)


def publish_modes(top, shared):
    """Gives every folder below top, and each file that is not shared with
    the old repository, the modes that a web host serves: whatever the
    umask of whoever runs the tool, the same repository."""
    for folder, _, names in os.walk(top):
        os.chmod(folder, 0o755)
        for name in names:
            path = os.path.join(folder, name)
            if inode(path) not in shared:
                os.chmod(path, 0o644)


def sync(path):
    """Writes the file or folder at path, not followed through a link, to
    the disk."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def sync_new(top, shared):
    """Writes to disk each file below top that the new repository does not
    share with the old, whose files are on disk already, and every folder,
    which each new name changed."""
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            if inode(path) not in shared:
                sync(path)
        sync(folder)


_LIBC = ctypes.CDLL(None, use_errno=True)
_AT_FDCWD = -100
_RENAME_EXCHANGE = 2


def exchange(new, repo):
    """Puts the folder new where the folder repo is, and repo where new was,
    in one step: a reader finds one or the other at repo, at every
    instant."""
    if _LIBC.renameat2(_AT_FDCWD, os.fsencode(new), _AT_FDCWD, os.fsencode(repo), _RENAME_EXCHANGE) != 0:
        code = ctypes.get_errno()
        if code in (errno.EINVAL, errno.ENOSYS):
            raise Failure(f"the file system of {repo} cannot exchange two folders in one step "
                          "(renameat2 with RENAME_EXCHANGE); keep the repository on a local file system "
                          "such as ext4, XFS or Btrfs")
        raise OSError(code, os.strerror(code), repo)


def remove_leftovers(repo):
    """Removes what a run that died left beside repo: its work folder,
    which holds a new repository that never took repo's place, or the old
    one that it replaced."""
    work = work_folder(repo)
    if os.path.lexists(work):
        step(f"removing {work}, which a run that ended before its time left")
        if os.path.isdir(work) and not os.path.islink(work):
            shutil.rmtree(work)
        else:
            os.remove(work)
        sync(os.path.dirname(repo))
