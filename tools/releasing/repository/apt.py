"""apt's half of the repository, deb/: the pool, and dists/stable/, whose
Release, signed inline (InRelease) and detached (Release.gpg), names the
indices, Packages of each architecture and Sources, by their SHA-256. Each
index is kept under by-hash/SHA256/ too, those of every earlier Release
among them, as Acquire-By-Hash has apt fetch them: a client that read an
earlier Release a moment ago finds what it names.

The indices are apt-ftparchive's, given the pool's files by name, sorted,
so that they do not depend on the order in which a folder lists them."""

import contextlib
import email.utils
import os
import re
import subprocess
import time

from .. import programs, record, sums
from ..messages import Failure, show, step
from . import folders

SUITE = "stable"
COMPONENT = "main"
POOL = "pool/main/c/codepages"
ORIGIN = "codepages"
DESCRIPTION = "codepages, the ANSI and OEM code pages of the system"
SIGNED = ("InRelease", "Release", "Release.gpg")

# The .debs of any release in the repository, by their names.
DEB = re.compile(r"codepages_[^_]+_([a-z0-9]+)\.deb")
# Only the SHA-256 of each index: apt reads that one.
ONLY_SHA256 = ["-o", "APT::FTPArchive::MD5=false", "-o", "APT::FTPArchive::SHA1=false",
               "-o", "APT::FTPArchive::SHA512=false"]


def suite_folder(deb_root):
    return os.path.join(deb_root, "dists", SUITE)


def release_date(path):
    """The Date of the Release at path, in seconds; 0 where there is none."""
    try:
        with open(path, encoding="utf-8") as file:
            date = record.fields(file.read()).get("Date", "")
    except OSError:
        return 0
    return int(email.utils.parsedate_to_datetime(date).timestamp()) if date else 0


def apt_date(moment):
    return time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(moment))


def ftparchive(args, cwd):
    """apt-ftparchive's output, run with args in the folder cwd. Its error
    lines fail it, though its exit status may not: it ends with 0 when it
    could not rename the indices it wrote."""
    ran = subprocess.run(["apt-ftparchive", *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                         check=False, preexec_fn=programs.ending_with_this_process)
    errors = ran.stderr.decode(errors="replace")
    show(errors)
    if ran.returncode != 0 or re.search(r"^E: ", errors, re.M):
        raise Failure(f"apt-ftparchive {args[-2]} failed{'' if ran.returncode else ', though its exit status is 0'}")
    return ran.stdout


# The file of the kept cache that names the repository it was made with,
# by its InRelease's SHA-256.
CACHE_STAMP = "InRelease.sha256"


def cache_folder(repo):
    """Where runs keep apt-ftparchive's cache of what each .deb and .dsc
    holds, beside REPO and never in it: a shortcut, which saves reading
    every package again."""
    return os.path.join(os.path.dirname(repo), f".{os.path.basename(repo)}.apt-ftparchive-cache")


def keep_cache(work, kept, in_release):
    """Makes the folder kept the cache that the run's apt-ftparchive used,
    and says that it was made with the new repository, whose InRelease is
    at in_release: where the run made a cache of its own, in work, its
    files take the place of those kept, each in one step; one that it used
    where it is kept is there already. Each file is written to disk before
    the SHA-256 of that InRelease, last, vouches for it."""
    os.makedirs(kept, exist_ok=True)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(kept, CACHE_STAMP))
    cache = os.path.join(work, "apt", "cache")
    if os.path.isdir(cache):
        for name in sorted(os.listdir(cache)):
            os.replace(os.path.join(cache, name), os.path.join(kept, name))
    for name in sorted(os.listdir(kept)):
        folders.sync(os.path.join(kept, name))
    stamp = os.path.join(work, "apt", CACHE_STAMP)
    folders.new_file(stamp, sums.sha256(in_release).encode())
    folders.sync(stamp)
    os.replace(stamp, os.path.join(kept, CACHE_STAMP))
    folders.sync(kept)


def made_with(kept, in_release):
    """Whether the cache in the folder kept was made with the repository
    whose InRelease is at in_release, as its stamp says. apt-ftparchive
    tells a package it has read by its path, size and time alone: beside
    another repository, or one put back as it was, the same path may be
    another file."""
    try:
        with open(os.path.join(kept, CACHE_STAMP), encoding="ascii") as file:
            stamp = file.read()
    except (OSError, UnicodeDecodeError):
        return False
    return os.path.isfile(in_release) and stamp == sums.sha256(in_release)


class CacheFailed(Failure):
    """apt-ftparchive failed with a kept cache: the caller makes the new
    repository again from the start without it, as a cache is only a
    shortcut, and what the failed run left in the tree may not be what a
    run without it leaves (an index compressed otherwise, say)."""


def generate(deb_root, configuration, kept):
    """apt-ftparchive generate, its cache the one kept (None: a new one)."""
    try:
        ftparchive(["--quiet=2", *ONLY_SHA256, "generate", configuration], deb_root)
    except Failure as failure:
        if kept is None:
            raise
        raise CacheFailed(f"apt-ftparchive failed with the cache in {kept}") from failure


def indices(deb_root, epoch, work, kept_cache):
    """Writes, with apt-ftparchive, the indices of the pool below deb_root,
    each also under by-hash/, and the Release that names them, dated at the
    later of epoch and the Date of the Release there, which no release
    added later moves back; returns the Release's date. The Release that
    was there, shared with the old repository, is removed first, so that
    the new one does not name it; so are the by-hash/ folders, which
    apt-ftparchive would write into, and whose files come back beside the
    new ones. apt-ftparchive's cache is the folder kept_cache, where that
    was made with the old repository, or else a new one in work (kept_cache
    None: always a new one)."""
    pool = os.path.join(deb_root, POOL)
    names = sorted(os.listdir(pool))
    debs = [f"{POOL}/{name}" for name in names if name.endswith(".deb")]
    dscs = [f"{POOL}/{name}" for name in names if name.endswith(".dsc")]
    arches = sorted({found.group(1) for name in names if (found := DEB.fullmatch(name))})
    os.makedirs(os.path.join(work, "apt"))
    suite = suite_folder(deb_root)
    # apt-ftparchive works in the cache kept where it was made with the old
    # repository, whose InRelease the new one holds until it is signed anew,
    # with no stamp until keep_cache writes it again: a run that ends before
    # then leaves a cache that no run uses.
    if kept_cache is not None and made_with(kept_cache, os.path.join(suite, "InRelease")):
        os.unlink(os.path.join(kept_cache, CACHE_STAMP))
        folders.sync(kept_cache)
        cache = kept_cache
    else:
        kept_cache, cache = None, os.path.join(work, "apt", "cache")
        os.makedirs(cache)
    lists = {"debs": debs, "dscs": dscs}
    for name, paths in lists.items():
        with open(os.path.join(work, "apt", name), "w", encoding="utf-8") as file:
            file.write("".join(f"{path}\n" for path in paths))
    configuration = os.path.join(work, "apt", "apt-ftparchive.conf")
    with open(configuration, "w", encoding="utf-8") as file:
        file.write(f"""\
Dir {{ ArchiveDir "{deb_root}"; CacheDir "{cache}"; }};
Default {{ Packages::Compress ". xz"; Sources::Compress ". xz"; }};
TreeDefault {{ Contents " "; }};
Tree "dists/{SUITE}" {{
  Sections "{COMPONENT}";
  Architectures "{' '.join(arches)} source";
  FileList "{os.path.join(work, 'apt', 'debs')}";
  SourceFileList "{os.path.join(work, 'apt', 'dscs')}";
}};
""")
    date = max(epoch, release_date(os.path.join(suite, "Release")))
    for name in SIGNED:
        if os.path.lexists(os.path.join(suite, name)):
            os.unlink(os.path.join(suite, name))
    earlier = os.path.join(work, "apt", "by-hash")
    for folder in [f"binary-{arch}" for arch in arches] + ["source"]:
        os.makedirs(os.path.join(suite, COMPONENT, folder), exist_ok=True)
        by_hash = os.path.join(suite, COMPONENT, folder, "by-hash")
        if os.path.isdir(by_hash):
            os.makedirs(os.path.join(earlier, folder))
            os.rename(by_hash, os.path.join(earlier, folder, "by-hash"))
    generate(deb_root, configuration, kept_cache)
    settings = {"Origin": ORIGIN, "Label": ORIGIN, "Suite": SUITE, "Codename": SUITE, "Date": apt_date(date),
                "Architectures": " ".join(arches), "Components": COMPONENT, "Description": DESCRIPTION}
    options = [item for name, value in settings.items() for item in ("-o", f"APT::FTPArchive::Release::{name}={value}")]
    # Each index under by-hash/ too; the earlier ones come back below, as
    # apt-ftparchive would keep only the newest of each folder.
    by_hash = ["-o", "APT::FTPArchive::DoByHash=true", "-o", "APT::FTPArchive::By-Hash-Keep=1000000"]
    released = ftparchive([*ONLY_SHA256, *by_hash, *options, "release", f"dists/{SUITE}"], deb_root)
    folders.new_file(os.path.join(suite, "Release"), released)
    if os.path.isdir(earlier):
        for folder in sorted(os.listdir(earlier)):
            for top, _, files in os.walk(os.path.join(earlier, folder, "by-hash")):
                below = os.path.relpath(top, os.path.join(earlier, folder))
                target = os.path.join(suite, COMPONENT, folder, below)
                os.makedirs(target, exist_ok=True)
                for name in files:
                    if not os.path.lexists(os.path.join(target, name)):
                        os.rename(os.path.join(top, name), os.path.join(target, name))
    return date
