"""The package repository of codepages, for apt and for dnf and zypper: one
folder, served as plain files from any web host, to which each release is
added, and which keeps every earlier one:

    codepages.pgp, codepages.asc   the signing key (with the next one, where
                                   one is named), binary for apt's Signed-By,
                                   armoured for dnf's gpgkey
    deb/                           apt's root: suite stable, component main
      pool/main/c/codepages/       every .deb and Debian source package
      dists/stable/                Release, InRelease and Release.gpg, and
                                   main/binary-ARCH/Packages and
                                   main/source/Sources, each also as .xz and
                                   under by-hash/SHA256/
    rpm/                           dnf's and zypper's baseurl: every RPM and
                                   source RPM, signed, and createrepo_c's
                                   repodata/, repomd.xml signed beside it

Everything but the signatures is made from the packages alone, with dates
from the releases' SOURCE_DATE_EPOCH: the same releases give the same
indices, byte for byte. The signatures are dated too, at that time or, for
a key made later, when the key was made; Ed25519 and RSA signatures are
then the same each time, so that with the same key the whole folder is.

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

import email.utils
import hashlib
import lzma
import os
import re
import shutil
import subprocess
import tempfile

from . import keys, programs, record, signatures, sums
from .messages import Failure, say, step

SUITE = "stable"
COMPONENT = "main"
POOL = "pool/main/c/codepages"
KEYRING, ARMOURED = "codepages.pgp", "codepages.asc"
ORIGIN = "codepages"
DESCRIPTION = "codepages, the ANSI and OEM code pages of the system"

# The files of a release that the repository takes, by their names.
DEB = re.compile(r"codepages_[^_]+_([a-z0-9]+)\.deb")
SOURCE = re.compile(r"codepages_[^_]+(\.dsc|\.orig\.tar\.gz|\.debian\.tar\.xz)")
RPM = re.compile(r"codepages-.+\.(x86_64|aarch64|src)\.rpm")


def verified_release(release):
    """The files of the release in folder release that the repository
    takes, as {name: path}, with its version and SOURCE_DATE_EPOCH, from its
    record. Refuses a release without SHA256SUMS, or with a file that is
    missing or does not match it."""
    listing = os.path.join(release, "SHA256SUMS")
    if not os.path.isfile(listing):
        raise Failure(f"no SHA256SUMS in {release}: not a release that tools/release made")
    with open(listing, encoding="utf-8", errors="replace") as file:
        listed = sums.parse(file.read())
    for published, name in listed:
        path = os.path.join(release, name)
        if not os.path.isfile(path):
            raise Failure(f"{name} is listed in {listing} but not in {release}; nothing was written")
        if sums.sha256(path) != published:
            raise Failure(f"{name} does not match {listing}; nothing was written")
    records = [name for _, name in listed if name.endswith(".buildinfo")]
    if len(records) != 1:
        raise Failure(f"{listing} lists not one record of the build (.buildinfo)")
    with open(os.path.join(release, records[0]), encoding="utf-8", errors="replace") as file:
        the_record = record.parse_record(file.read(), records[0])
    taken = {name: os.path.join(release, name) for _, name in listed
             if DEB.fullmatch(name) or SOURCE.fullmatch(name) or RPM.fullmatch(name)}
    if not any(DEB.fullmatch(name) for name in taken) or not any(RPM.fullmatch(name) for name in taken):
        raise Failure(f"{release} holds no .deb or no RPM of codepages; nothing was written")
    return taken, the_record.version, int(the_record.source_date_epoch)


def hashed(data):
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "md5": hashlib.md5(data).hexdigest()}


def field_line(name, value):
    """A field of a deb822 paragraph, with a value as record.fields gives
    it: a value of several lines that begins with an empty one leaves no
    blank after the colon."""
    separator = "" if value.startswith("\n") or not value else " "
    return f"{name}:{separator}{value}".replace("\n", "\n ")


def packages_stanza(control, filename, data):
    """The paragraph of a .deb in Packages: its control fields, Package
    first, then where it is and what it holds."""
    fields = record.fields(control)
    facts = hashed(data)
    lines = [field_line("Package", fields.pop("Package"))]
    lines += [field_line(name, value) for name, value in fields.items()]
    lines += [f"Filename: {filename}", f"Size: {facts['size']}", f"MD5sum: {facts['md5']}",
              f"SHA256: {facts['sha256']}"]
    return "\n".join(lines) + "\n"


def sources_stanza(dsc, directory, dsc_name, dsc_data):
    """The paragraph of a source package in Sources, from its .dsc: its
    fields, Source as Package, with the .dsc itself among its files, and
    where they are."""
    fields = record.fields(dsc)
    facts = hashed(dsc_data)
    lines = [f"Package: {fields['Source']}"]
    for name, value in fields.items():
        if name in ("Source", "Checksums-Sha1"):
            continue
        if name == "Files":
            value += f"\n{facts['md5']} {facts['size']} {dsc_name}"
        elif name == "Checksums-Sha256":
            value += f"\n{facts['sha256']} {facts['size']} {dsc_name}"
        lines.append(field_line(name, value))
    lines.append(f"Directory: {directory}")
    return "\n".join(lines) + "\n"


def release_text(epoch, architectures, indices):
    """apt's Release: the suite, its date, and the size and SHA-256 of each
    index, as [(path below the suite, data)]."""
    lines = [f"Origin: {ORIGIN}", f"Label: {ORIGIN}", f"Suite: {SUITE}", f"Codename: {SUITE}",
             f"Date: {email.utils.formatdate(epoch, usegmt=True).replace(' GMT', ' UTC')}", "Acquire-By-Hash: yes",
             f"Architectures: {' '.join(architectures)}", f"Components: {COMPONENT}",
             f"Description: {DESCRIPTION}", "SHA256:"]
    for path, data in indices:
        facts = hashed(data)
        lines.append(f" {facts['sha256']} {facts['size']:>8} {path}")
    return "\n".join(lines) + "\n"


def release_date(path):
    """The Date of the Release at path, in seconds; 0 where there is none."""
    try:
        with open(path, encoding="utf-8") as file:
            date = record.fields(file.read()).get("Date", "")
    except OSError:
        return 0
    return int(email.utils.parsedate_to_datetime(date).timestamp()) if date else 0


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)


def xz(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, preset=6)


def deb_indices(deb_root, epoch):
    """Writes the indices of the pool below deb_root, and the Release that
    names them, dated at the later of epoch and the Date of the Release
    there; returns the Release's date."""
    pool = os.path.join(deb_root, POOL)
    names = sorted(os.listdir(pool))
    by_arch = {}
    for name in names:
        found = DEB.fullmatch(name)
        if found:
            by_arch.setdefault(found.group(1), []).append(name)
    suite = os.path.join(deb_root, "dists", SUITE)
    indices = []
    for arch in sorted(by_arch):
        stanzas = []
        for name in by_arch[arch]:
            path = os.path.join(pool, name)
            control = programs.output("dpkg-deb", "--field", path)
            with open(path, "rb") as file:
                stanzas.append(packages_stanza(control, f"{POOL}/{name}", file.read()))
        indices.append((f"{COMPONENT}/binary-{arch}/Packages", "\n".join(stanzas).encode()))
    stanzas = []
    for name in names:
        if name.endswith(".dsc"):
            with open(os.path.join(pool, name), "rb") as file:
                data = file.read()
            stanzas.append(sources_stanza(data.decode(), POOL, name, data))
    indices.append((f"{COMPONENT}/source/Sources", "\n".join(stanzas).encode()))
    indices = [item for path, data in indices for item in ((path, data), (f"{path}.xz", xz(data)))]
    for path, data in indices:
        write(os.path.join(suite, path), data)
        write(os.path.join(suite, os.path.dirname(path), "by-hash", "SHA256", hashlib.sha256(data).hexdigest()), data)
    date = max(epoch, release_date(os.path.join(suite, "Release")))
    write(os.path.join(suite, "Release"), release_text(date, sorted(by_arch), indices).encode())
    return date


def build_time(rpm):
    return int(programs.output("rpm", "-qp", "--qf", "%{BUILDTIME}", rpm))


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


def signing_time(fingerprint, epoch):
    """When a signature made for epoch is dated: then, or, for a key made
    later, when the key (or its newest subkey) was made, as no signature
    can be older than its key."""
    listing = keys.colon_listing(fingerprint).stdout
    return max([epoch] + [key.created for key in keys.parse_keys(listing)])


def gpg_sign(fingerprint, moment, *args):
    subprocess.run(["gpg", "--batch", "--yes", "--local-user", fingerprint, "--digest-algo", "SHA512",
                    f"--faked-system-time={moment}!", *args], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True)


def sign_rpm(fingerprint, moment, path):
    """Signs the RPM at path in place, as rpm's own macros would with gpg,
    at the time moment."""
    subprocess.run(["rpmsign", "--define", f"_gpg_name {fingerprint}", "--define", "__gpg /usr/bin/gpg",
                    "--define", "_gpg_digest_algo sha512",
                    "--define", f"_gpg_sign_cmd_extra_args --batch --faked-system-time={moment}!",
                    "--addsign", path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)


RPM_LEAD = 96
HEADER_MAGIC = b"\x8e\xad\xe8\x01\x00\x00\x00\x00"


def signed_part(data):
    """What a signature of the RPM data signs: its header and payload, all
    that follows the lead and the signature header, which a signature
    changes, and rpmsign --delsign does not put back as it was."""
    start = RPM_LEAD
    if data[start:start + 8] != HEADER_MAGIC:
        raise Failure("not an RPM: no signature header after the lead")
    entries = int.from_bytes(data[start + 8:start + 12], "big")
    size = int.from_bytes(data[start + 12:start + 16], "big")
    end = start + 16 + 16 * entries + size
    return data[end + (-end % 8):]


def same_rpm(a, b):
    """Whether the RPMs at a and b are one package, however signed."""
    with open(a, "rb") as first, open(b, "rb") as second:
        return signed_part(first.read()) == signed_part(second.read())


def place(files, repo):
    """Where each file of a release goes in the repository, as
    {name: (path below repo, source path)}; refuses one that the repository
    holds otherwise, as a version is published once. Returns those that it
    holds already, too."""
    placed, held = {}, []
    for name, path in sorted(files.items()):
        target = f"rpm/{name}" if RPM.fullmatch(name) else f"deb/{POOL}/{name}"
        existing = os.path.join(repo, target)
        if os.path.isfile(existing):
            if RPM.fullmatch(name):
                same = same_rpm(existing, path)
            else:
                same = sums.sha256(existing) == sums.sha256(path)
            if not same:
                raise Failure(f"{repo} holds another {name}: a version is published once; nothing was written")
            held.append(name)
        placed[name] = (target, path)
    return placed, held


def export_keys(fingerprints, repo):
    write(os.path.join(repo, KEYRING), keys.exported(fingerprints))
    write(os.path.join(repo, ARMOURED), keys.exported(fingerprints, armour=True))


def require_repository(repo):
    """repo is absent, empty, or a repository that this module made."""
    if not os.path.lexists(repo):
        return
    if not os.path.isdir(repo) or os.path.islink(repo):
        raise Failure(f"{repo} is not a folder")
    for name in os.listdir(repo):
        if name not in ("deb", "rpm", KEYRING, ARMOURED):
            raise Failure(f"{repo} holds {name}, which is not part of a repository of codepages; "
                          "choose another folder")


def add(repo, release, key, next_keys=()):
    """Adds the release in folder release to the repository in folder repo,
    signed with key, its keyring carrying next_keys besides: made whole in a
    folder beside it, and put in its place only then."""
    repo = os.path.abspath(repo)
    require_repository(repo)
    fingerprint = keys.require_strong_key(key)
    signatures.require_signing_key(fingerprint)
    following = [keys.require_strong_key(other) for other in next_keys]
    files, version, epoch = verified_release(release)
    parent = os.path.dirname(repo)
    os.makedirs(parent, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".repository-", dir=parent) as work:
        placed, held = place(files, repo)
        if len(held) == len(placed):
            say(f"{repo} holds codepages {version} already; nothing changed")
            return
        new = os.path.join(work, "repository")
        if os.path.isdir(repo):
            shutil.copytree(repo, new, symlinks=True)
        else:
            os.mkdir(new)
        step(f"codepages {version}: {len(placed) - len(held)} files")
        moment = signing_time(fingerprint, epoch)
        for name, (target, path) in placed.items():
            if name in held:
                continue
            destination = os.path.join(new, target)
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            shutil.copyfile(path, destination)
            if RPM.fullmatch(name):
                sign_rpm(fingerprint, moment, destination)
        step("apt's indices")
        deb_root = os.path.join(new, "deb")
        date = deb_indices(deb_root, epoch)
        suite = os.path.join(deb_root, "dists", SUITE)
        release_moment = signing_time(fingerprint, date)
        gpg_sign(fingerprint, release_moment, "--clearsign", "--output", os.path.join(suite, "InRelease"),
                 os.path.join(suite, "Release"))
        gpg_sign(fingerprint, release_moment, "--armor", "--detach-sign", "--output",
                 os.path.join(suite, "Release.gpg"), os.path.join(suite, "Release"))
        step("dnf's repodata")
        rpm_root = os.path.join(new, "rpm")
        rpm_indices(rpm_root, date)
        repomd = os.path.join(rpm_root, "repodata", "repomd.xml")
        gpg_sign(fingerprint, release_moment, "--armor", "--detach-sign", "--output", f"{repomd}.asc", repomd)
        export_keys([fingerprint, *following], new)
        for folder, _, names in os.walk(new):
            os.chmod(folder, 0o755)
            for name in names:
                os.chmod(os.path.join(folder, name), 0o644)
        if os.path.isdir(repo):
            os.rename(repo, os.path.join(work, "earlier"))
        os.rename(new, repo)
    say(f"{repo}: codepages {version} added")
