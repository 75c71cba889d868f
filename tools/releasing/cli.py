"""The command lines of tools/release, tools/sysroot, tools/repository and
tools/releases-page."""

import os
import subprocess
import sys

from . import check, messages, release, releases_page, repository, sysroot
from .messages import Failure

USAGE = "usage: tools/release [--sign KEY] [DIR] | tools/release --check DIR"
SYSROOT_USAGE = "usage: tools/sysroot [--from ARCHIVE-URL|FOLDER] [ARCH...]"
PAGE_USAGE = "usage: tools/releases-page DIR"
REPOSITORY_USAGE = ("usage: tools/repository REPO RELEASE --sign KEY --url URL [--next-key KEY]... "
                    "[--release-key KEY]")


def _absolute(path):
    return path if not path or path.startswith("/") else os.path.join(os.getcwd(), path)


def _status(command):
    """Runs command(); a Failure is said on standard error and gives its
    status, 1 unless it names another, and so is what the system refused it
    (a file that is missing or may not be read or written, a program that
    failed) in the system's words, with no traceback; Ctrl-C ends it with
    one line, and status 130, as the shell's would be."""
    try:
        command()
    except (Failure, OSError, subprocess.CalledProcessError) as failure:
        print(f"{messages.prefix}: {failure}", file=sys.stderr, flush=True)
        return getattr(failure, "status", 1)
    except KeyboardInterrupt:
        # Ctrl-C: the programs it ran had it too, and what the run made on
        # the way is removed as the exception passes.
        print(f"{messages.prefix}: interrupted", file=sys.stderr, flush=True)
        return 130
    return 0


def release_main(args, top):
    """Runs tools/release with args, for the checkout or unpacked source at
    top; returns the exit status."""
    return _status(lambda: _release(args, top))


def _release(args, top):
    if args[:1] == ["--check"]:
        if len(args) != 2:
            raise Failure(USAGE)
        check.check(_absolute(args[1]))
    elif args[:1] == ["--sign"]:
        if not 2 <= len(args) <= 3 or not args[1]:
            raise Failure(USAGE)
        release.make(top, _absolute(args[2]) if len(args) == 3 else "", args[1])
    elif args[:1] and args[0].startswith("-") or len(args) > 1:
        raise Failure(USAGE)
    else:
        release.make(top, _absolute(args[0]) if args else "", "")


def sysroot_main(args, top):
    """Runs tools/sysroot with args: prints the path of the sysroot of each
    architecture named, or of every one pinned, made first where needed."""
    messages.prefix = "sysroot"
    return _status(lambda: _sysroot(args, top))


def _sysroot(args, top):
    source = None
    if args[:1] == ["--from"]:
        if len(args) < 2 or not args[1]:
            raise Failure(SYSROOT_USAGE)
        source = args[1] if "://" in args[1] else _absolute(args[1])
        if "://" not in source and not os.path.isdir(source):
            raise Failure(f"{source} is not a folder of .debs nor an archive's URL")
        args = args[2:]
    if any(arg.startswith("-") for arg in args):
        raise Failure(SYSROOT_USAGE)
    lock = os.path.join(top, sysroot.PINS)
    pins = sysroot.read_pins(lock)
    arches = args or sorted({pin.arch for pin in pins})
    sysroot.check_needs(arches, pins, sysroot.read_needs(lock))
    paths = sysroot.sysroots(arches, pins, source)
    print("".join(paths[arch] + "\n" for arch in arches), end="", flush=True)


def repository_main(args):
    """Runs tools/repository with args: adds a release to a repository."""
    messages.prefix = "repository"
    return _status(lambda: _repository(args))


def _repository(args):
    folders, once, following = [], {}, []
    while args:
        if args[0] in ("--sign", "--url", "--release-key", "--next-key") and len(args) >= 2 and args[1]:
            if args[0] == "--next-key":
                following.append(args[1])
            elif args[0] in once:
                raise Failure(REPOSITORY_USAGE)
            else:
                once[args[0]] = args[1]
            args = args[2:]
        elif args[0].startswith("-"):
            raise Failure(REPOSITORY_USAGE)
        else:
            folders.append(args[0])
            args = args[1:]
    if len(folders) != 2 or "--sign" not in once or "--url" not in once:
        raise Failure(REPOSITORY_USAGE)
    repository.add(_absolute(folders[0]), _absolute(folders[1]), once["--sign"], once["--url"], following,
                   once.get("--release-key"))


def releases_page_main(args):
    """Runs tools/releases-page with args: writes the page of the releases."""
    messages.prefix = "releases-page"
    return _status(lambda: _releases_page(args))


def _releases_page(args):
    if len(args) != 1 or args[0].startswith("-"):
        raise Failure(PAGE_USAGE)
    releases_page.make(_absolute(args[0]))
