"""The package repository of codepages, for apt and for dnf and zypper: one
folder, served as plain files from any web host, to which each release is
added, and which keeps every earlier one:

    codepages.pgp, codepages.asc   the signing key (with the next one, where
                                   one is named), binary for apt's Signed-By,
                                   armoured for dnf's gpgkey
    deb/                           apt's root: suite stable, component main
      pool/main/c/codepages/       every .deb and Debian source package, and
                                   codepages-archive-keyring_N_all.deb
      dists/stable/                Release, InRelease and Release.gpg, and
                                   main/binary-ARCH/Packages and
                                   main/source/Sources, each also as .xz and
                                   under by-hash/SHA256/, those of earlier
                                   Releases too
    rpm/                           dnf's and zypper's baseurl: every RPM and
                                   source RPM, signed, codepages-release-N-1.
                                   noarch.rpm, and createrepo_c's repodata/,
                                   repomd.xml signed beside it

The key reaches users as packages, which apt and dnf keep current as they
do the program: codepages-archive-keyring puts it in
/usr/share/keyrings/codepages-archive-keyring.pgp, which apt's entry names,
and codepages-release puts it in /etc/pki/rpm-gpg/ with the .repo file
that names it. A new version of each is made whenever the key, the next
key or the repository's address changes.

A run holds a lock on the folder that holds REPO, so that a second waits
for it. It copies the release in, and checks the copies, which are what it
publishes: the signature of SHA256SUMS by the publisher's key first, then
each file against SHA256SUMS, then each package's own fields against its
name. It makes the new repository whole in a folder beside REPO, syncs it
to disk, and exchanges it with REPO in one step (renameat2's
RENAME_EXCHANGE), so that REPO is at every instant the old repository or
the new one; a run that dies leaves its folder beside REPO, which the next
run removes first. Nothing in REPO or in the release is followed through a
link.

The indices are apt-ftparchive's and createrepo_c's, with every date from
the releases' SOURCE_DATE_EPOCH: the same releases give the same indices,
byte for byte. The signatures are dated too (keys.signing_time); Ed25519
and RSA signatures are then the same each time, so that with the same key
the whole folder is.

apt's Release names no Valid-Until: a repository that nobody signs anew
every few days, as this one is signed only when a release is added, would
stop every user's apt update once that date passed; what it would guard
against, a mirror that keeps serving an old Release to hide a newer
codepages, keeps the user at a release that was once good. It sets
Acquire-By-Hash, so that apt fetches each index by its SHA-256, as the
signed Release names it: a web host or cache that serves the new Release
beside an old Packages, as one updating its files one by one does, then
gives no hash mismatch. The by-hash files of earlier Releases stay, for
clients that read one of them as the next is published.
"""

import contextlib
import ctypes
import email.utils
import errno
import fcntl
import gzip
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import tarfile
import time

from . import keys, programs, record, signatures, source_packages, sums
from .messages import Failure, say, step

SUITE = "stable"
COMPONENT = "main"
POOL = "pool/main/c/codepages"
KEYRING, ARMOURED = "codepages.pgp", "codepages.asc"
ORIGIN = "codepages"
DESCRIPTION = "codepages, the ANSI and OEM code pages of the system"

# The packages that carry the key, and where they put it.
ARCHIVE_KEYRING = "codepages-archive-keyring"
RELEASE_PACKAGE = "codepages-release"
KEYRING_FILE = "usr/share/keyrings/codepages-archive-keyring.pgp"
RPM_KEY_FILE = "etc/pki/rpm-gpg/RPM-GPG-KEY-codepages"
REPO_FILE = "etc/yum.repos.d/codepages.repo"
KEYRING_DEB = re.compile(rf"{ARCHIVE_KEYRING}_([0-9]+)_all\.deb")

# A key that expires within this time of the signing is refused: users'
# copies of it are then renewed, through the keyring packages, a year
# before it expires.
KEY_LIFETIME = 365 * 86400


def release_names(version):
    """The patterns of the files of a release of version that the
    repository takes, by their names: the .debs, the Debian source package
    and the RPMs."""
    v = re.escape(version)
    revision = source_packages.REVISION
    return (re.compile(rf"codepages_{v}_([a-z0-9]+)\.deb"),
            re.compile(rf"codepages_{v}(-{revision}\.dsc|\.orig\.tar\.gz|\.orig\.tar\.gz\.asc|-{revision}\.debian\.tar\.xz)"),
            re.compile(rf"codepages-{v}-{revision}\.(x86_64|aarch64|src)\.rpm"))


# The .debs of any release in the repository, by their names.
DEB = re.compile(r"codepages_[^_]+_([a-z0-9]+)\.deb")


# --- The lock, and the folder beside REPO -------------------------------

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
    """The folder beside repo in which a run makes the new repository."""
    return os.path.join(os.path.dirname(repo), f".{os.path.basename(repo)}.repository-work")


def sync_folder(path):
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def sync_tree(top):
    """Writes every file and folder below top to the disk."""
    for folder, _, names in os.walk(top):
        for name in names:
            descriptor = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        sync_folder(folder)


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


# --- What is in the repository ------------------------------------------

def require_repository(repo):
    """repo is absent, or a folder that this module made: the folders and
    files of a repository, none of them a link or anything but a folder or
    a regular file, so that nothing written there is written elsewhere."""
    if not os.path.lexists(repo):
        return
    if os.path.islink(repo) or not os.path.isdir(repo):
        raise Failure(f"{repo} is not a folder")
    for name in os.listdir(repo):
        if name not in ("deb", "rpm", KEYRING, ARMOURED):
            raise Failure(f"{repo} holds {name}, which is not part of a repository of codepages; "
                          "choose another folder")
    for folder, folders, names in os.walk(repo):
        for name in folders + names:
            mode = os.lstat(os.path.join(folder, name)).st_mode
            if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                raise Failure(f"{os.path.join(folder, name)} is a link or a special file, which the repository "
                              "never holds; nothing was written")


def copy_tree(source, target):
    """A copy of the repository folder source, as target; each file, which
    require_repository found regular, opened without following a link."""
    os.mkdir(target)
    for folder, folders, names in os.walk(source):
        below = os.path.relpath(folder, source)
        for name in folders:
            os.mkdir(os.path.join(target, below, name))
        for name in names:
            copy_file(os.path.join(folder, name), os.path.join(target, below, name))


def copy_file(source, target):
    """Copies the regular file source, not through a link, to a new file
    target."""
    with open(os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC), "rb") as reading, \
            open(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644),
                 "wb") as writing:
        shutil.copyfileobj(reading, writing)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)


# --- Taking a release in ------------------------------------------------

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
            raise Failure(f"{relative} in the release is a link, which is refused; nothing was written") from None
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


def fields_of(text, *names):
    """The values of the deb822 fields names in text, in order; "" for one
    that is not there."""
    found = record.fields(text)
    return [found.get(name, "") for name in names]


def check_deb(path, name, version, arch):
    package, found_version, found_arch = fields_of(
        programs.output("dpkg-deb", "--field", path, "Package", "Version", "Architecture"),
        "Package", "Version", "Architecture")
    if (package, found_version, found_arch) != ("codepages", version, arch):
        raise Failure(f"{name} holds {package} {found_version} for {found_arch}, not codepages {version} "
                      f"for {arch}; nothing was written")


def check_rpm(path, name, version, arch):
    found = subprocess.run(["rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{SOURCEPACKAGE}", path],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False).stdout.split()
    revision = source_packages.REVISION
    expected = ["codepages", version, revision] + (["1"] if arch == "src" else [arch, "(none)"])
    if (found[:3] + found[4:] if arch == "src" else found) != expected:
        raise Failure(f"{name} holds {' '.join(found[:4]) or 'no RPM'}, not codepages {version}-{revision} "
                      f"for {arch}; nothing was written")


def check_dsc(files, version, dsc_name):
    """The Debian source package's .dsc is of codepages at version's first
    revision, and names, with their sizes and SHA-256, exactly the release's
    other files of it."""
    with open(files[dsc_name], encoding="utf-8", errors="replace") as file:
        source, dsc_version, listing = fields_of(file.read(), "Source", "Version", "Checksums-Sha256")
    if (source, dsc_version) != ("codepages", f"{version}-{source_packages.REVISION}"):
        raise Failure(f"{dsc_name} is of {source} {dsc_version}; nothing was written")
    named = {}
    for line in listing.split("\n"):
        if line.strip():
            digest, size, name = line.split()
            named[name] = (digest, int(size))
    others = {name for name in files if name != dsc_name and release_names(version)[1].fullmatch(name)}
    if set(named) != others:
        raise Failure(f"{dsc_name} names {', '.join(sorted(named))}, and the release holds "
                      f"{', '.join(sorted(others))}; nothing was written")
    for name, (digest, size) in named.items():
        if (sums.sha256(files[name]), os.path.getsize(files[name])) != (digest, size):
            raise Failure(f"{name} is not the file that {dsc_name} names; nothing was written")


def take_release(release, into, publisher, now):
    """Copies the release in folder release into the folder into, and
    checks the copies: SHA256SUMS, signed by the key of fingerprint
    publisher in SHA256SUMS.asc; each file it lists, by its SHA-256; the
    record, and a date no later than now, with the clocks' leeway; the
    packages' own fields against their names and the version. Returns the
    packages the repository takes, as {name: path of the copy}, with the
    release's version and SOURCE_DATE_EPOCH."""
    top = os.open(release, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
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
        copies = {}
        for published, name in listed:
            copies[name] = copy_in(top, name, into)
            if sums.sha256(copies[name]) != published:
                raise Failure(f"{name} does not match SHA256SUMS; nothing was written")
    finally:
        os.close(top)
    records = [name for name in copies if name.endswith(".buildinfo") and "/" not in name]
    if len(records) != 1:
        raise Failure("SHA256SUMS lists not one record of the build (.buildinfo)")
    with open(copies[records[0]], encoding="utf-8", errors="replace") as file:
        the_record = record.parse_record(file.read(), records[0])
    version, epoch = the_record.version, int(the_record.source_date_epoch)
    keys.signature_time(epoch, 0, now)
    deb, source, rpm = release_names(version)
    taken = {}
    for name, path in copies.items():
        if found := deb.fullmatch(name):
            check_deb(path, name, version, found.group(1))
        elif found := rpm.fullmatch(name):
            check_rpm(path, name, version, found.group(1))
        elif not source.fullmatch(name):
            continue
        taken[name] = path
    if not any(deb.fullmatch(name) for name in taken) or not any(rpm.fullmatch(name) for name in taken):
        raise Failure(f"{release} holds no .deb or no RPM of codepages {version}; nothing was written")
    dsc = source_packages.debian_names(version)[0]
    if any(source.fullmatch(name) for name in taken):
        if dsc not in taken:
            raise Failure(f"{release} holds parts of a Debian source package without its {dsc}; nothing was written")
        check_dsc(taken, version, dsc)
    return taken, version, epoch


# --- apt's indices ------------------------------------------------------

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


def deb_indices(deb_root, epoch, work):
    """Writes, with apt-ftparchive, the indices of the pool below deb_root,
    each also under by-hash/, and the Release that names them, dated at the
    later of epoch and the Date of the Release there, which no release
    added later moves back; returns the Release's date. The pool's files
    are given to it by name, sorted, so that the indices do not depend on
    the order in which a folder lists them."""
    pool = os.path.join(deb_root, POOL)
    names = sorted(os.listdir(pool))
    debs = [f"{POOL}/{name}" for name in names if name.endswith(".deb")]
    dscs = [f"{POOL}/{name}" for name in names if name.endswith(".dsc")]
    arches = sorted({found.group(1) for name in names if (found := DEB.fullmatch(name))})
    write(os.path.join(work, "debs"), "".join(f"{path}\n" for path in debs).encode())
    write(os.path.join(work, "dscs"), "".join(f"{path}\n" for path in dscs).encode())
    configuration = os.path.join(work, "apt-ftparchive.conf")
    write(configuration, f"""\
Dir {{ ArchiveDir "{deb_root}"; }};
Default {{ Packages::Compress ". xz"; Sources::Compress ". xz"; }};
TreeDefault {{ Contents " "; }};
Tree "dists/{SUITE}" {{
  Sections "{COMPONENT}";
  Architectures "{' '.join(arches)} source";
  FileList "{os.path.join(work, 'debs')}";
  SourceFileList "{os.path.join(work, 'dscs')}";
}};
""".encode())
    suite = os.path.join(deb_root, "dists", SUITE)
    for folder in [f"binary-{arch}" for arch in arches] + ["source"]:
        os.makedirs(os.path.join(suite, COMPONENT, folder), exist_ok=True)
    date = max(epoch, release_date(os.path.join(suite, "Release")))
    only_sha256 = ["-o", "APT::FTPArchive::MD5=false", "-o", "APT::FTPArchive::SHA1=false",
                   "-o", "APT::FTPArchive::SHA512=false"]
    subprocess.run(["apt-ftparchive", "--quiet=2", *only_sha256, "generate", configuration],
                   cwd=deb_root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    settings = {"Origin": ORIGIN, "Label": ORIGIN, "Suite": SUITE, "Codename": SUITE, "Date": apt_date(date),
                "Architectures": " ".join(arches), "Components": COMPONENT, "Description": DESCRIPTION}
    options = [item for name, value in settings.items() for item in ("-o", f"APT::FTPArchive::Release::{name}={value}")]
    # Every by-hash index stays, those of earlier Releases too: apt-ftparchive
    # would keep the newest three of each folder.
    by_hash = ["-o", "APT::FTPArchive::DoByHash=true", "-o", "APT::FTPArchive::By-Hash-Keep=1000000"]
    released = subprocess.run(["apt-ftparchive", *only_sha256, *by_hash, *options,
                               "release", f"dists/{SUITE}"], cwd=deb_root, stdin=subprocess.DEVNULL,
                              capture_output=True, check=True).stdout
    write(os.path.join(suite, "Release"), released)
    return date


# --- dnf's indices, and the RPMs' signatures ----------------------------

def build_time(rpm):
    """The build time of the RPM at rpm; rpm's note of a signature whose
    key it does not hold is no matter here."""
    return int(subprocess.run(["rpm", "-qp", "--qf", "%{BUILDTIME}", rpm], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=True).stdout)


def rpm_indices(rpm_root, epoch):
    """Writes createrepo_c's repodata for the RPMs in rpm_root, with every
    time that it writes from epoch or the packages: each RPM's file time,
    which the index names, is set to its build time first, whatever a copy
    of the folder made it."""
    for name in os.listdir(rpm_root):
        if name.endswith(".rpm"):
            path = os.path.join(rpm_root, name)
            moment = build_time(path)
            os.utime(path, (moment, moment))
    subprocess.run(["createrepo_c", "--quiet", "--no-database", "--revision", str(epoch),
                    "--set-timestamp-to-revision", rpm_root], stdin=subprocess.DEVNULL, check=True)


def sign_rpm(fingerprint, moment, path):
    """Signs the RPM at path in place, replacing any signature it had, as
    rpm's own macros would with gpg, at the time moment."""
    subprocess.run(["rpmsign", "--define", f"_gpg_name {fingerprint}", "--define", "__gpg /usr/bin/gpg",
                    "--define", "_gpg_digest_algo sha512",
                    "--define", f"_gpg_sign_cmd_extra_args --batch --faked-system-time={moment}!",
                    "--addsign", path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)


RPM_LEAD = 96
HEADER_MAGIC = b"\x8e\xad\xe8\x01\x00\x00\x00\x00"
# The signature header's tags of a header-only OpenPGP signature: one by a
# DSA or EdDSA key, one by an RSA key.
SIGNATURE_TAGS = (267, 268)


def signature_header(data):
    """The entries of the RPM data's signature header, as {tag: bytes of
    its value}, and where the header ends."""
    start = RPM_LEAD
    if data[start:start + 8] != HEADER_MAGIC:
        raise Failure("not an RPM: no signature header after the lead")
    entries = int.from_bytes(data[start + 8:start + 12], "big")
    size = int.from_bytes(data[start + 12:start + 16], "big")
    store = start + 16 + 16 * entries
    found = {}
    for number in range(entries):
        entry = data[start + 16 + 16 * number:start + 32 + 16 * number]
        tag, offset, count = (int.from_bytes(entry[0:4], "big"), int.from_bytes(entry[8:12], "big"),
                              int.from_bytes(entry[12:16], "big"))
        found[tag] = data[store + offset:store + offset + count]
    return found, store + size


def signed_part(data):
    """What a signature of the RPM data signs: its header and payload, all
    that follows the lead and the signature header, which a signature
    changes, and rpmsign --delsign does not put back as it was."""
    _, end = signature_header(data)
    return data[end + (-end % 8):]


def same_rpm(a, b):
    """Whether the RPMs at a and b are one package, however signed."""
    with open(a, "rb") as first, open(b, "rb") as second:
        return signed_part(first.read()) == signed_part(second.read())


def subpackets(data):
    """The (type, value) of each OpenPGP signature subpacket in data."""
    found, at = [], 0
    while at < len(data):
        first = data[at]
        if first < 192:
            length, at = first, at + 1
        elif first < 255:
            length, at = ((first - 192) << 8) + data[at + 1] + 192, at + 2
        else:
            length, at = int.from_bytes(data[at + 1:at + 5], "big"), at + 5
        found.append((data[at] & 0x7F, data[at + 1:at + length]))
        at += length
    return found


def rpm_signature(data):
    """When the RPM data's OpenPGP signature was made, and the fingerprint
    (or, of an older signature, the key ID) of the key that made it, in
    capitals; None for a package without one."""
    found, _ = signature_header(data)
    packet = next((found[tag] for tag in SIGNATURE_TAGS if tag in found), None)
    if packet is None:
        return None
    # The packet's header: old format, a length of 1, 2 or 4 bytes; or new.
    if packet[0] & 0x40:
        at = 2 if packet[1] < 192 else 3 if packet[1] < 224 else 6
    else:
        at = 1 + (1, 2, 4, 0)[packet[0] & 0x03]
    if packet[at] != 4:
        return None
    hashed = int.from_bytes(packet[at + 4:at + 6], "big")
    unhashed_at = at + 6 + hashed
    unhashed = int.from_bytes(packet[unhashed_at:unhashed_at + 2], "big")
    created, issuer = 0, ""
    for kind, value in subpackets(packet[at + 6:unhashed_at]) + subpackets(
            packet[unhashed_at + 2:unhashed_at + 2 + unhashed]):
        if kind == 2:
            created = int.from_bytes(value[:4], "big")
        elif kind == 33 and not issuer:
            issuer = value[1:].hex().upper()
        elif kind == 16 and not issuer:
            issuer = value.hex().upper()
    return created, issuer


def signed_as_now(path, parts, bound):
    """Whether the RPM at path has a signature that the key, as bound now,
    verifies with every verifier: made by it (one of parts, its
    fingerprints) no earlier than bound, when it took its present form."""
    with open(path, "rb") as file:
        found = rpm_signature(file.read())
    if found is None:
        return False
    created, issuer = found
    return created >= bound and any(part.endswith(issuer) for part in parts)


# --- The packages that carry the key ------------------------------------

def repo_file(url):
    """dnf's and zypper's .repo of the repository at url, as README.md
    gives it and codepages-release installs it."""
    return (f"[codepages]\nname=codepages\nbaseurl={url}/rpm\nenabled=1\ngpgcheck=1\nrepo_gpgcheck=1\n"
            f"gpgkey=file:///{RPM_KEY_FILE}\n").encode()


def newest_keyring(pool):
    """The version of the newest codepages-archive-keyring in the pool; 0
    where there is none."""
    return max([int(found.group(1)) for name in os.listdir(pool) if (found := KEYRING_DEB.fullmatch(name))],
               default=0)


def deb_member(deb, member):
    """The file member of the .deb at deb, as bytes."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], stdin=subprocess.DEVNULL, capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return archive.extractfile(f"./{member}").read()


def rpm_member(rpm, member):
    """The file member of the RPM at rpm, as bytes."""
    with subprocess.Popen(["rpm2cpio", rpm], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE) as unpack:
        return subprocess.run(["cpio", "--quiet", "-i", "--to-stdout", f"./{member}"], stdin=unpack.stdout,
                              capture_output=True, check=True).stdout


def keyring_deb(root, version, keyring, maintainer, moment, out):
    """Builds codepages-archive-keyring_VERSION_all.deb into out, holding
    keyring, with every time at moment, whoever builds it."""
    doc = f"usr/share/doc/{ARCHIVE_KEYRING}"
    changelog = (f"{ARCHIVE_KEYRING} ({version}) stable; urgency=medium\n\n"
                 "  * The key of codepages' package repository, as it signs now.\n\n"
                 f" -- {maintainer}  {email.utils.formatdate(moment, usegmt=True).replace('GMT', '+0000')}\n")
    files = {
        KEYRING_FILE: keyring,
        f"{doc}/copyright": ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
                             f"Upstream-Name: {ARCHIVE_KEYRING}\n\nFiles: *\nCopyright: The codepages authors\n"
                             "License: public-domain\n The public key of a repository is a fact, not a work.\n"
                             ).encode(),
        f"{doc}/changelog.gz": gzip.compress(changelog.encode(), mtime=0),
    }
    for path, data in files.items():
        write(os.path.join(root, path), data)
    size = (sum(len(data) for data in files.values()) + 1023) // 1024
    control = (f"Package: {ARCHIVE_KEYRING}\nVersion: {version}\nArchitecture: all\nMaintainer: {maintainer}\n"
               f"Installed-Size: {size}\nMulti-Arch: foreign\nSection: misc\nPriority: optional\n"
               "Description: OpenPGP key of codepages' package repository\n"
               " The key with which the package repository of codepages signs its\n"
               " indices, in /usr/share/keyrings/codepages-archive-keyring.pgp, which the\n"
               " repository's entry in apt's sources names. A newer version brings the\n"
               " key renewed, or the next one, before it is needed.\n").encode()
    write(os.path.join(root, "DEBIAN", "control"), control)
    md5sums = "".join(f"{hashlib.md5(data).hexdigest()}  {path}\n" for path, data in sorted(files.items()))
    write(os.path.join(root, "DEBIAN", "md5sums"), md5sums.encode())
    # The modes and times of what the package holds, whatever the umask and
    # the clock of whoever builds it.
    for folder, _, names in os.walk(root):
        os.chmod(folder, 0o755)
        for name in names:
            os.chmod(os.path.join(folder, name), 0o644)
            os.utime(os.path.join(folder, name), (moment, moment))
    for folder, _, _ in os.walk(root):
        os.utime(folder, (moment, moment))
    path = os.path.join(out, f"{ARCHIVE_KEYRING}_{version}_all.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, path],
                   env=dict(os.environ, SOURCE_DATE_EPOCH=str(moment)), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)
    return path


def release_rpm(work, version, armoured, repo_text, maintainer, moment, out):
    """Builds codepages-release-VERSION-1.noarch.rpm into out, holding the
    .repo file and the armoured key, with rpmbuild as make_srpm runs it:
    the time of moment, no host name, and a home of its own."""
    top = os.path.join(work, "rpmbuild")
    sources = os.path.join(top, "SOURCES")
    write(os.path.join(sources, "codepages.repo"), repo_text)
    write(os.path.join(sources, "RPM-GPG-KEY-codepages"), armoured)
    spec = f"""\
Name: {RELEASE_PACKAGE}
Version: {version}
Release: 1
Summary: The package repository of codepages, for dnf: its .repo file and key
License: MIT
BuildArch: noarch
Source0: codepages.repo
Source1: RPM-GPG-KEY-codepages
%description
The .repo file of codepages' package repository, and the key with which it
signs its packages and indices. A newer version brings the key renewed, or
the next one, before it is needed.
%install
install -D -p -m 0644 %{{SOURCE0}} %{{buildroot}}/{REPO_FILE}
install -D -p -m 0644 %{{SOURCE1}} %{{buildroot}}/{RPM_KEY_FILE}
%files
%config(noreplace) /{REPO_FILE}
/{RPM_KEY_FILE}
%changelog
* {time.strftime("%a %b %d %Y", time.gmtime(moment))} {maintainer} - {version}-1
- The key of codepages' package repository, as it signs now.
"""
    write(os.path.join(top, "SPECS", f"{RELEASE_PACKAGE}.spec"), spec.encode())
    for path in (os.path.join(sources, "codepages.repo"), os.path.join(sources, "RPM-GPG-KEY-codepages")):
        os.utime(path, (moment, moment))
    defines = {"_topdir": top, "_buildhost": "reproducible", "use_source_date_epoch_as_buildtime": "1",
               "clamp_mtime_to_source_date_epoch": "1", "_binary_payload": "w9.xzdio", "_smp_build_ncpus": "1"}
    args = ["fakeroot", "rpmbuild", "-bb"]
    for name, value in defines.items():
        args += ["--define", f"{name} {value}"]
    os.makedirs(os.path.join(work, "home"), exist_ok=True)
    subprocess.run(args + [os.path.join(top, "SPECS", f"{RELEASE_PACKAGE}.spec")], stdin=subprocess.DEVNULL,
                   capture_output=True, check=True,
                   env=dict(os.environ, HOME=os.path.join(work, "home"), SOURCE_DATE_EPOCH=str(moment)))
    name = f"{RELEASE_PACKAGE}-{version}-1.noarch.rpm"
    shutil.copyfile(os.path.join(top, "RPMS", "noarch", name), os.path.join(out, name))
    return os.path.join(out, name)


def keyring_current(repo, keyring, armoured, url):
    """Whether the newest keyring packages of the repository in folder repo
    carry keyring and armoured, the key as exported now, and the .repo of
    url."""
    if not os.path.isdir(os.path.join(repo, "deb", POOL)):
        return False
    newest = newest_keyring(os.path.join(repo, "deb", POOL))
    if not newest:
        return False
    deb = os.path.join(repo, "deb", POOL, f"{ARCHIVE_KEYRING}_{newest}_all.deb")
    rpm = os.path.join(repo, "rpm", f"{RELEASE_PACKAGE}-{newest}-1.noarch.rpm")
    return (os.path.isfile(rpm) and deb_member(deb, KEYRING_FILE) == keyring
            and rpm_member(rpm, RPM_KEY_FILE) == armoured and rpm_member(rpm, REPO_FILE) == repo_file(url))


def keyring_packages(new, keyring, armoured, url, maintainer, moment, work):
    """Adds the keyring packages, of the next version, to the new
    repository: its newest ones carry another key, or another address,
    than keyring, armoured and url (keyring_current)."""
    pool, rpm_root = os.path.join(new, "deb", POOL), os.path.join(new, "rpm")
    version = newest_keyring(pool) + 1
    step(f"{ARCHIVE_KEYRING} and {RELEASE_PACKAGE} {version}: the key as it signs now")
    return [keyring_deb(os.path.join(work, "keyring-deb"), version, keyring, maintainer, moment, pool),
            release_rpm(work, version, armoured, repo_file(url), maintainer, moment, rpm_root)]


# --- The keys -----------------------------------------------------------

def published_keys(repo):
    """The fingerprints of the keys in the repository's keyring, and of the
    one that signed its Release, from the files alone; none of a new
    repository."""
    keyring = os.path.join(repo, KEYRING)
    if not os.path.isfile(keyring):
        return [], None
    fingerprints = keys.primary_fingerprints(
        programs.output("gpg", "--batch", "--with-colons", "--show-keys", keyring))
    signer = signatures.signer(os.path.join(repo, "deb", "dists", SUITE, "InRelease"), keyring)
    if signer is None:
        raise Failure(f"{repo}'s InRelease is not signed by a key of its own keyring: was it changed by another "
                      "hand? Nothing was written")
    return fingerprints, signer


def keys_to_publish(repo, fingerprint, next_keys):
    """The keys that the repository's keyring carries: the signing key,
    first, then each next key, those given and those that the keyring
    carried as next keys before; a next key stays there until it signs,
    and the key that signed before leaves it once another signs."""
    carried, signer = published_keys(repo)
    kept = [key for key in carried if key != signer]
    following = []
    for key in list(next_keys) + kept:
        if keys.colon_listing(key, check=False).returncode != 0:
            raise Failure(f"{repo}'s keyring carries the next key {key}, which this keyring lacks: import it "
                          f"(gpg --import {os.path.join(repo, ARMOURED)}); nothing was written")
        key = keys.require_strong_key(key, lifetime=KEY_LIFETIME)
        if key != fingerprint and key not in following:
            following.append(key)
    return [fingerprint] + sorted(following)


# --- Adding a release ---------------------------------------------------

def place(files, repo):
    """Where each file of a release goes in the repository, as
    {name: (path below repo, source path)}; refuses one that the repository
    holds otherwise, as a version is published once. Returns those that it
    holds already, too."""
    placed, held = {}, []
    for name, path in sorted(files.items()):
        target = f"rpm/{name}" if name.endswith(".rpm") else f"deb/{POOL}/{name}"
        existing = os.path.join(repo, target)
        if os.path.isfile(existing):
            if name.endswith(".rpm"):
                same = same_rpm(existing, path)
            else:
                same = sums.sha256(existing) == sums.sha256(path)
            if not same:
                raise Failure(f"{repo} holds another {name}: a version is published once; nothing was written")
            held.append(name)
        placed[name] = (target, path)
    return placed, held


def remove_leftovers(repo):
    """Removes what a run that died left beside repo: its folder, which
    holds a new repository that never took repo's place, or the old one
    that it replaced."""
    work = work_folder(repo)
    if os.path.lexists(work):
        step(f"removing {work}, which a run that ended before its time left")
        if os.path.isdir(work) and not os.path.islink(work):
            shutil.rmtree(work)
        else:
            os.remove(work)
        sync_folder(os.path.dirname(repo))


def add(repo, release, key, url, next_keys=(), release_key=None, now=None):
    """Adds the release in folder release, signed by the key release_key
    (key where none is named), to the repository in folder repo, signed
    with key, its keyring carrying next_keys besides, its .repo naming url:
    made whole in a folder beside it, and put in its place in one step."""
    repo = os.path.abspath(repo)
    parent = os.path.dirname(repo)
    if not re.fullmatch(r"https?://[^\s/]+(/\S*)?", url):
        raise Failure(f"{url} is not the address of a web folder (http:// or https://)")
    url = url.rstrip("/")
    os.makedirs(parent, exist_ok=True)
    with locked(parent):
        remove_leftovers(repo)
        require_repository(repo)
        now = now or int(time.time())
        fingerprint = keys.require_strong_key(key, now, KEY_LIFETIME)
        signatures.require_signing_key(fingerprint)
        publishing = keys_to_publish(repo, fingerprint, next_keys)
        publisher = keys.fingerprint_of(release_key) if release_key else fingerprint
        work = work_folder(repo)
        os.mkdir(work, 0o700)
        try:
            incoming = os.path.join(work, "release")
            files, version, epoch = take_release(release, incoming, publisher, now)
            placed, held = place(files, repo)
            keyring, armoured = keys.exported(publishing), keys.exported(publishing, armour=True)
            current = keyring_current(repo, keyring, armoured, url)
            if len(held) == len(placed) and current:
                say(f"{repo} holds codepages {version} already; nothing changed")
                return
            new = os.path.join(work, "repository")
            if os.path.isdir(repo):
                copy_tree(repo, new)
            else:
                os.mkdir(new)
            step(f"codepages {version}: {len(placed) - len(held)} files")
            for name, (target, path) in placed.items():
                if name not in held:
                    os.makedirs(os.path.dirname(os.path.join(new, target)), exist_ok=True)
                    copy_file(path, os.path.join(new, target))
            deb_root, rpm_root = os.path.join(new, "deb"), os.path.join(new, "rpm")
            suite = os.path.join(deb_root, "dists", SUITE)
            date = max(epoch, release_date(os.path.join(suite, "Release")))
            moment = keys.signing_time(fingerprint, date, now)
            # dpkg-deb gives one field's value alone.
            maintainer = programs.output("dpkg-deb", "--field", next(
                path for name, path in files.items() if name.endswith(".deb")), "Maintainer").strip()
            if not current:
                keyring_packages(new, keyring, armoured, url, maintainer, moment, work)
            # Each RPM signed as the key is bound now: a renewed key's
            # verifiers find no binding before the renewal, and one that
            # the keyring no longer carries verifies nothing.
            parts, bound = keys.fingerprints_of_parts(fingerprint), keys.bound(fingerprint)
            for name in sorted(os.listdir(rpm_root)):
                if name.endswith(".rpm") and not signed_as_now(os.path.join(rpm_root, name), parts, bound):
                    sign_rpm(fingerprint, moment, os.path.join(rpm_root, name))
            step("apt's indices")
            date = deb_indices(deb_root, epoch, work)
            signatures.gpg_sign(fingerprint, moment, "--clearsign", "--output", os.path.join(suite, "InRelease"),
                                os.path.join(suite, "Release"))
            signatures.gpg_sign(fingerprint, moment, "--armor", "--detach-sign", "--output",
                                os.path.join(suite, "Release.gpg"), os.path.join(suite, "Release"))
            step("dnf's repodata")
            rpm_indices(rpm_root, date)
            repomd = os.path.join(rpm_root, "repodata", "repomd.xml")
            signatures.gpg_sign(fingerprint, moment, "--armor", "--detach-sign", "--output", f"{repomd}.asc", repomd)
            write(os.path.join(new, KEYRING), keyring)
            write(os.path.join(new, ARMOURED), armoured)
            for folder, _, names in os.walk(new):
                os.chmod(folder, 0o755)
                for name in names:
                    os.chmod(os.path.join(folder, name), 0o644)
            step("syncing the new repository to disk")
            sync_tree(new)
            if os.path.isdir(repo):
                exchange(new, repo)
            else:
                os.rename(new, repo)
            sync_folder(parent)
        finally:
            # The new repository that did not take REPO's place, or the old
            # one that it replaced.
            shutil.rmtree(work, ignore_errors=True)
            sync_folder(parent)
    say(f"{repo}: codepages {version} added")
