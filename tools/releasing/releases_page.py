"""The page of the releases, HOMEPAGE/releases/, which Debian's uscan
(debian/watch), Scoop's checkver and autoupdate, winget-pkgs' moderators
and users read: one static index.html that lists every release, newest
first, each with a link to each of its files, its size and SHA-256, the
key that signs them and the licence; and LATEST, the newest version
alone, a line of plain text.

It is made from the folder as it is published: one folder a version, each
a release as tools/release makes it, and codepages.asc, the publisher's
public key, armoured. Each release is checked before it is listed: its
SHA256SUMS signed by that key, each file it lists there and the same, and
nothing else in the folder but the signatures beside what they sign; a
link anywhere is refused. The same releases give the same bytes, as
nothing on the page but the releases says when or where it was made.

A run holds a lock on the folder, writes each file under a name of its own,
reads it back, writes it to disk and renames it into place, index.html
first and LATEST last: a reader finds each file whole, the old or the new,
and a run that dies leaves the old ones and a file beside them that the
next run replaces."""

import fcntl
import html
import os
import re
import stat
import tarfile
import tempfile
import time

from . import keys, programs, record, signatures, sums
from .messages import Failure, say

KEY_FILE = "codepages.asc"
PAGE, LATEST = "index.html", "LATEST"
VERSION = re.compile(r"[0-9]+(\.[0-9]+)*")
# The signatures that tools/release --sign writes beside what they sign.
SIGNED = re.compile(r"(SHA256SUMS|codepages-[0-9.]+\.tar\.gz|codepages_[0-9.]+-[0-9]+\.dsc)\.asc")


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def regular(path):
    """Refuses a link, or anything but a regular file, at path."""
    mode = os.lstat(path).st_mode
    if not stat.S_ISREG(mode):
        raise Failure(f"{path} is a link or not a regular file, which the page never lists; nothing was written")


class Release:
    """One release folder, checked: its version, date, signer, and files
    as [(path below DIR, size, SHA-256)], the source tarball first, then
    the rest as SHA256SUMS lists them, each signature after it."""

    def __init__(self, folder, version, keyring, fingerprints):
        self.version = version
        listing = os.path.join(folder, "SHA256SUMS")
        if not os.path.lexists(listing):
            raise Failure(f"{folder} holds no SHA256SUMS: not a release that tools/release made")
        regular(listing)
        with open(listing, encoding="utf-8", errors="replace") as file:
            listed = sums.parse(file.read())
        tarball = f"codepages-{version}.tar.gz"
        names = [name for _, name in listed]
        if tarball not in names:
            raise Failure(f"{folder}'s SHA256SUMS lists no {tarball}: is the folder named by its version?")
        if not os.path.lexists(os.path.join(folder, "SHA256SUMS.asc")):
            raise Failure(f"{folder} is not signed: it holds no SHA256SUMS.asc; nothing was written")
        found = sums.files_in(folder)
        for name in found:
            regular(os.path.join(folder, name))
        # Every signature, each by a key of the key file: that of SHA256SUMS,
        # and those it lists or that sign a file it lists.
        signers = set()
        for name in found:
            if name.endswith(".asc") and name[:-4] in found:
                status, lines, _ = signatures.gpgv_status(os.path.join(folder, name),
                                                          os.path.join(folder, name[:-4]), keyring)
                signer = signatures.primary_signer(lines) if status == 0 else None
                if signer not in fingerprints:
                    raise Failure(f"{folder}/{name} is not a good signature of {name[:-4]} by a key of {KEY_FILE}; "
                                  "nothing was written")
                signers.add(signer)
        self.signer = ", ".join(sorted(signers))
        stray = [name for name in found if name not in names and name != "SHA256SUMS"
                 and not (SIGNED.fullmatch(name) and (name[:-4] in names or name == "SHA256SUMS.asc"))]
        if stray:
            raise Failure(f"{folder} holds {', '.join(stray)}, which its SHA256SUMS does not list; nothing was written")
        published = dict((name, digest) for digest, name in listed)
        for name, digest in published.items():
            path = os.path.join(folder, name)
            if not os.path.lexists(path):
                raise Failure(f"{folder}/{name} is listed in SHA256SUMS but not there; nothing was written")
            if sums.sha256(path) != digest:
                raise Failure(f"{folder}/{name} does not match SHA256SUMS; nothing was written")
        records = [name for name in names if name.endswith(".buildinfo") and "/" not in name]
        self.date = ""
        if len(records) == 1:
            with open(os.path.join(folder, records[0]), encoding="utf-8", errors="replace") as file:
                epoch = record.fields(file.read()).get("Source-Date-Epoch", "")
            self.date = time.strftime("%Y-%m-%d", time.gmtime(int(epoch))) if epoch.isdigit() else ""
        order = [tarball] + [name for name in names if name != tarball] + ["SHA256SUMS"]
        # Each file once: a signature that SHA256SUMS lists, as it does the
        # orig tarball's, stands after what it signs, not again in its place.
        shown = []
        for name in order:
            for file in (name, f"{name}.asc"):
                if file in found and file not in shown:
                    shown.append(file)
        self.files = [(f"{version}/{name}", os.path.getsize(os.path.join(folder, name)),
                       sums.sha256(os.path.join(folder, name))) for name in shown]
        self.licence = licence_in(os.path.join(folder, tarball), version)


def licence_in(tarball, version):
    """The text of LICENSE in the source tarball at tarball, checked
    against SHA256SUMS already; None where it holds none."""
    try:
        with tarfile.open(tarball, "r:gz") as archive:
            member = archive.getmember(f"codepages-{version}/LICENSE")
            if not member.isfile() or member.size > 65536:
                return None
            return archive.extractfile(member).read().decode("utf-8", errors="replace")
    except (KeyError, tarfile.TarError, OSError):
        return None


def releases_of(folder, keyring, fingerprints):
    """The releases in folder, newest first."""
    found = []
    for name in os.listdir(folder):
        if VERSION.fullmatch(name):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isdir(path):
                raise Failure(f"{path} is a link or not a folder: each release is a folder of its own; "
                              "nothing was written")
            found.append(Release(path, name, keyring, fingerprints))
    if not found:
        raise Failure(f"{folder} holds no release: a folder named by its version, as tools/release made it")
    return sorted(found, key=lambda release: version_key(release.version), reverse=True)


def page(releases, fingerprints):
    """The text of index.html."""
    escape = html.escape
    signing = ", ".join(f"<code>{fingerprint}</code>" for fingerprint in fingerprints)
    newest = releases[0].version
    lines = [
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="utf-8">',
        "<title>codepages releases</title>",
        "</head>",
        "<body>",
        "<h1>codepages releases</h1>",
        f'<p>The newest release is <a href="#{newest}">codepages {newest}</a>; <a href="{LATEST}">{LATEST}</a> '
        "names it alone.</p>",
        f'<p>Each release is signed with the OpenPGP key in <a href="{KEY_FILE}">{KEY_FILE}</a>, fingerprint '
        f"{signing}. With it in your keyring, check a release's list of sums, then what you downloaded:</p>",
        "<pre>gpg --verify SHA256SUMS.asc SHA256SUMS\nsha256sum -c --ignore-missing SHA256SUMS</pre>",
    ]
    for release in releases:
        lines += [
            f'<h2 id="{release.version}">codepages {release.version}</h2>',
            f"<p>{'Released ' + release.date + ', s' if release.date else 'S'}igned by <code>{release.signer}</code>."
            "</p>",
            "<table>",
            "<tr><th>File</th><th>Bytes</th><th>SHA-256</th></tr>",
        ]
        for path, size, digest in release.files:
            name = path.split("/", 1)[1]
            lines.append(f'<tr><td><a href="{escape(path)}">{escape(name)}</a></td><td>{size}</td>'
                         f"<td><code>{digest}</code></td></tr>")
        lines.append("</table>")
    # The licence, as the newest release's source gives it: what winget's
    # manifests name as the licence's address.
    if releases[0].licence:
        lines += ['<h2 id="licence">Licence</h2>',
                  f"<p>The licence of codepages, as codepages {newest} gives it in its LICENSE:</p>",
                  f"<pre>{escape(releases[0].licence.rstrip())}</pre>"]
    lines += ["</body>", "</html>"]
    return "\n".join(lines) + "\n"


def replace(folder, name, text):
    """Writes text as the file name in folder: under a name of its own,
    read back, written to disk, and renamed into place."""
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(text.encode())
            file.flush()
            os.fsync(file.fileno())
        with open(temporary, "rb") as file:
            if file.read() != text.encode():
                raise Failure(f"{name} did not read back as it was written; nothing was replaced")
        os.chmod(temporary, 0o644)
        os.rename(temporary, os.path.join(folder, name))
    except BaseException:
        if os.path.lexists(temporary):
            os.remove(temporary)
        raise


def make(folder):
    """Writes the page of the releases in folder, and LATEST."""
    folder = os.path.abspath(folder)
    if os.path.islink(folder) or not os.path.isdir(folder):
        raise Failure(f"{folder} is a link or not a folder")
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        for name in os.listdir(folder):
            # What a run that died left.
            if name.startswith((f".{PAGE}.", f".{LATEST}.")):
                os.remove(os.path.join(folder, name))
        key = os.path.join(folder, KEY_FILE)
        if not os.path.lexists(key):
            raise Failure(f"{folder} holds no {KEY_FILE}, the key that signs the releases; put it there "
                          f"(gpg --armor --export-options export-minimal --export KEY >{KEY_FILE})")
        regular(key)
        with tempfile.TemporaryDirectory() as work:
            keyring = os.path.join(work, "keyring.gpg")
            with open(key, "rb") as file, open(keyring, "wb") as out:
                out.write(keys.dearmoured(file.read()))
            fingerprints = keys.primary_fingerprints(
                programs.output("gpg", "--batch", "--with-colons", "--show-keys", keyring))
            if not fingerprints:
                raise Failure(f"{key} holds no key")
            releases = releases_of(folder, keyring, fingerprints)
        replace(folder, PAGE, page(releases, fingerprints))
        replace(folder, LATEST, f"{releases[0].version}\n")
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    say(f"{os.path.join(folder, PAGE)}: {len(releases)} releases, the newest {releases[0].version}")
