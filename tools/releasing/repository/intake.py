"""Taking a release in: the files of it that the repository publishes,
copied into the work folder and checked there, as the copies are what it
publishes: SHA256SUMS, signed by the publisher's key, first; each file
against SHA256SUMS; then each package's own fields against its name and
the release's version. Nothing in the release is followed through a link,
and no file that the repository does not take is read."""

import errno
import hashlib
import os
import re
import shutil
import stat
from dataclasses import dataclass

from .. import keys, programs, record, signatures, source_packages, sums
from ..messages import Failure
from . import dnf


def release_names(version):
    """The patterns of the files of a release of version that the
    repository takes, by their names: the .debs, the Debian source package
    and the RPMs."""
    v = re.escape(version)
    revision = source_packages.REVISION
    return (re.compile(rf"codepages_{v}_([a-z0-9]+)\.deb"),
            re.compile(rf"codepages_{v}(-{revision}\.dsc|\.orig\.tar\.gz|\.orig\.tar\.gz\.asc|-{revision}\.debian\.tar\.xz)"),
            re.compile(rf"codepages-{v}-{revision}\.(x86_64|aarch64|src)\.rpm"))


@dataclass(frozen=True)
class Release:
    """A release, taken in: the files that the repository takes, as {name:
    path of the checked copy}, its version, and its SOURCE_DATE_EPOCH."""
    files: dict
    version: str
    epoch: int


def open_below(top, relative):
    """A descriptor of the regular file at relative below the folder whose
    descriptor is top, each part of the path opened without following a
    link; a link, or anything but a regular file, is refused."""
    parts = relative.split("/")
    folder = os.dup(top)
    try:
        for part in parts[:-1]:
            below = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
            os.close(folder)
            folder = below
        descriptor = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
    except OSError as failure:
        if failure.errno in (errno.ELOOP, errno.ENOTDIR):
            raise Failure(f"{relative} in the release is a link, or below one, which is refused; "
                          "nothing was written") from None
        if failure.errno == errno.ENOENT:
            raise Failure(f"{relative} is listed in SHA256SUMS but not in the release; nothing was written") from None
        raise
    finally:
        os.close(folder)
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise Failure(f"{relative} in the release is not a regular file; nothing was written")
    return descriptor


def copy_in(top, relative, into):
    """Copies the release's file relative into the folder into; returns the
    copy's path."""
    target = os.path.join(into, relative)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(open_below(top, relative), "rb") as reading, \
            open(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644), "wb") as writing:
        shutil.copyfileobj(reading, writing)
    return target


def open_release(release):
    """A descriptor of the folder release, which may not be a link: what a
    run takes in is the folder named, not one that a link leads to."""
    try:
        return os.open(release, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as failure:
        if failure.errno not in (errno.ELOOP, errno.ENOTDIR):
            raise
        if os.path.islink(release):
            raise Failure(f"{release} is a link, which is refused: name the release's folder itself; "
                          "nothing was written") from None
        raise Failure(f"{release} is not a folder; nothing was written") from None


def check_deb(path, name, version, arch):
    package, found_version, found_arch = fields_of(
        programs.output("dpkg-deb", "--field", path, "Package", "Version", "Architecture"),
        "Package", "Version", "Architecture")
    if (package, found_version, found_arch) != ("codepages", version, arch):
        raise Failure(f"{name} holds {package} {found_version} for {found_arch}, not codepages {version} "
                      f"for {arch}; nothing was written")


def describe_rpm(name, version, release, arch, source):
    return f"the source package of {name} {version}-{release}" if source else f"{name} {version}-{release} for {arch}"


def check_rpm(path, name, version, arch):
    """The RPM at path is what its name says: codepages at version's first
    revision, a source package where arch is src, else a package for
    arch."""
    found = dnf.fields(path, "%{NAME}", "%{VERSION}", "%{RELEASE}", "%{ARCH}", "%|SOURCEPACKAGE?{1}:{0}|")
    if len(found) != 5:
        raise Failure(f"{name} is not an RPM; nothing was written")
    package, found_version, found_release, found_arch, source = found
    expected = ("codepages", version, source_packages.REVISION, arch, arch == "src")
    if (package, found_version, found_release, found_arch if source == "0" else "src", source == "1") != expected:
        raise Failure(f"{name} holds {describe_rpm(package, found_version, found_release, found_arch, source == '1')}, "
                      f"not {describe_rpm('codepages', version, source_packages.REVISION, arch, arch == 'src')}; "
                      "nothing was written")


def fields_of(text, *names):
    """The values of the deb822 fields names in text, in order; "" for one
    that is not there."""
    found = record.fields(text)
    return [found.get(name, "") for name in names]


# The lists of a .dsc, each of the source package's files by a hash, its
# size and its name, which dpkg-source, and a build service, check.
DSC_LISTS = {"Checksums-Sha256": "sha256", "Checksums-Sha1": "sha1", "Files": "md5"}
_FILE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+~-]*")


def digest(path, algorithm):
    with open(path, "rb") as file:
        return hashlib.file_digest(file, algorithm).hexdigest()


def check_dsc(files, version, dsc_name):
    """The Debian source package's .dsc is of codepages at version's first
    revision, and each of its lists names, with their sizes and hashes,
    exactly the release's other files of it."""
    with open(files[dsc_name], encoding="utf-8", errors="replace") as file:
        found = record.fields(file.read())
    source, dsc_version = found.get("Source", ""), found.get("Version", "")
    if (source, dsc_version) != ("codepages", f"{version}-{source_packages.REVISION}"):
        raise Failure(f"{dsc_name} is of {source} {dsc_version}; nothing was written")
    others = {name for name in files if name != dsc_name and release_names(version)[1].fullmatch(name)}
    for field, algorithm in DSC_LISTS.items():
        named = {}
        for line in found.get(field, "").split("\n"):
            if not line.strip():
                continue
            parts = line.split()
            if len(parts) != 3 or not parts[1].isdigit() or not _FILE_NAME.fullmatch(parts[2]) or parts[2] in named:
                raise Failure(f"{dsc_name}'s {field} holds a line that is not a {algorithm} hash, a size and the name "
                              f"of a file not named before: {line.strip()}; nothing was written")
            named[parts[2]] = (parts[0].lower(), int(parts[1]))
        if set(named) != others:
            raise Failure(f"{dsc_name}'s {field} names {', '.join(sorted(named)) or 'nothing'}, and the release "
                          f"holds {', '.join(sorted(others)) or 'nothing'}; nothing was written")
        for name, (claimed, size) in sorted(named.items()):
            if (digest(files[name], algorithm), os.path.getsize(files[name])) != (claimed, size):
                raise Failure(f"{name} is not the file that {dsc_name}'s {field} names, of {size} bytes; "
                              "nothing was written")


def take_release(release, into, publisher, now):
    """Copies the files of the release in folder release that the
    repository takes into the folder into, and checks the copies:
    SHA256SUMS, signed by the key of fingerprint publisher in
    SHA256SUMS.asc; each file it lists a regular file, reached through no
    link, listed once; each taken file, and the record, by its SHA-256; a
    date no later than now, with the clocks' leeway; the packages' own
    fields against their names and the version. Returns a Release."""
    top = open_release(release)
    try:
        try:
            listing = copy_in(top, "SHA256SUMS", into)
        except Failure:
            raise Failure(f"no SHA256SUMS in {release}: not a release that tools/release made") from None
        try:
            signature = copy_in(top, "SHA256SUMS.asc", into)
        except Failure:
            raise Failure(f"{release} is not signed: it holds no SHA256SUMS.asc; nothing was written") from None
        signatures.require_signed_by(signature, listing, publisher, into)
        with open(listing, encoding="utf-8", errors="replace") as file:
            listed = sums.parse(file.read())
        names = [name for _, name in listed]
        twice = sorted({name for name in names if names.count(name) > 1})
        if twice:
            raise Failure(f"SHA256SUMS lists {', '.join(twice)} more than once; nothing was written")
        records = [name for name in names if name.endswith(".buildinfo") and "/" not in name]
        if len(records) != 1:
            raise Failure("SHA256SUMS lists not one record of the build (.buildinfo)")
        published = {name: digest for digest, name in listed}
        copies = {}

        def take(name):
            copies[name] = copy_in(top, name, into)
            if sums.sha256(copies[name]) != published[name]:
                raise Failure(f"{name} does not match SHA256SUMS; nothing was written")

        take(records[0])
        with open(copies[records[0]], encoding="utf-8", errors="replace") as file:
            the_record = record.parse_record(file.read(), records[0])
        version = the_record.version
        patterns = release_names(version)
        for name in names:
            if any(pattern.fullmatch(name) for pattern in patterns):
                take(name)
            elif name != records[0]:
                # Not taken, and not read: only seen to be a file of the release.
                os.close(open_below(top, name))
    finally:
        os.close(top)
    epoch = int(the_record.source_date_epoch)
    keys.signature_time(epoch, 0, now)
    deb, source, rpm = patterns
    taken = {}
    for name, path in copies.items():
        if found := deb.fullmatch(name):
            check_deb(path, name, version, found.group(1))
        elif found := rpm.fullmatch(name):
            check_rpm(path, name, version, found.group(1))
        elif not source.fullmatch(name):
            continue
        taken[name] = path
    for kind, pattern in ((".deb", deb), ("RPM", rpm)):
        if not any(pattern.fullmatch(name) for name in taken):
            raise Failure(f"{release} holds no {kind} of codepages {version}; nothing was written")
    dsc = source_packages.debian_names(version)[0]
    if any(source.fullmatch(name) for name in taken):
        if dsc not in taken:
            raise Failure(f"{release} holds parts of a Debian source package without its {dsc}; nothing was written")
        check_dsc(taken, version, dsc)
    return Release(taken, version, epoch)
