"""A repository read back whole, as a client would read it, and against
what a run meant to publish, whatever the programs that wrote it said:
every file that an index names is there, at the size and SHA-256 that it
gives; every package and source package in the folder is named by its
index; every index by the signed Release and repomd.xml, each by-hash copy
too; both signatures and every RPM's verify with the repository's own
keyring, each made by the signing key, as it is bound now, and dated no
later than now; and the packages that carry the key carry this one. A new
repository replaces the old only where this finds nothing; the old holds
a release already only where it finds nothing either."""

import bz2
import gzip
import hashlib
import lzma
import os
import re
import subprocess
import xml.etree.ElementTree as ElementTree
import zlib
from dataclasses import dataclass, field

from .. import record, signatures
from ..messages import Failure
from . import apt, dnf, keyring
from .folders import ARMOURED, KEYRING, inode

REPO_NS = dnf.REPO_NS
COMMON_NS = "{http://linux.duke.edu/metadata/common}"
# What a Release may name: the indices, plain and compressed.
INDEX = re.compile(rf"{apt.COMPONENT}/(binary-[a-z0-9]+/Packages|source/Sources)(\.xz)?")


@dataclass
class Expected:
    """What a run means to publish: the repository's key and keyring, its
    address, and the release's files, as {path below the repository:
    (kind, value)}, kind "sha256" for a file published as it is, "rpm" for
    an RPM published with a signature added, whose header and payload
    digests (dnf.IDENTITY) are the value."""
    fingerprint: str
    parts: set
    bound: int
    now: int
    keyring: bytes
    armoured: bytes
    url: str
    files: dict = field(default_factory=dict)


def files_below(repo):
    """Every file below the folder repo, {path below repo: path}."""
    files = {}
    for top, _, names in os.walk(repo):
        for name in names:
            files[os.path.relpath(os.path.join(top, name), repo)] = os.path.join(top, name)
    return files


def problems_of(repo, expected, work, checked=frozenset(), digests=None):
    """What in the repository in folder repo is not as expected says, one
    sentence each; none for a whole repository that holds it. rpm checks
    the signature of each RPM but those whose files are of checked, inodes
    of a repository that this read back when it was published. digests
    holds the SHA-256 of files read already, by path."""
    found = []
    files = files_below(repo)
    for name, data in ((KEYRING, expected.keyring), (ARMOURED, expected.armoured)):
        if read(files.get(name)) != data:
            found.append(f"{name} is not the key as the run exports it")
    if not keyring.current(repo, expected.keyring, expected.armoured, expected.url):
        found.append("the newest keyring packages do not carry the key and address")
    digests = {} if digests is None else digests
    found += apt_problems(repo, files, expected, digests)
    found += dnf_problems(repo, files, expected, digests, checked, work)
    for path, (kind, value) in sorted(expected.files.items()):
        if path not in files:
            found.append(f"{path} is missing")
        elif kind == "sha256" and sha256_of(files[path], digests) != value:
            found.append(f"{path} is not the release's")
        elif kind == "rpm" and dnf.query([files[path]], dnf.IDENTITY)[files[path]] != [value]:
            found.append(f"{path} is not the release's package")
    return found


def read(path):
    if path is None:
        return None
    with open(path, "rb") as file:
        return file.read()


def sha256_of(path, digests):
    """The SHA-256 of the file at path, read once however often it is
    asked for."""
    if path not in digests:
        with open(path, "rb") as file:
            digests[path] = hashlib.file_digest(file, "sha256").hexdigest()
    return digests[path]


def paragraphs(text):
    """The deb822 paragraphs of text, each as record.fields reads it."""
    return [record.fields(part) for part in re.split(r"\n\s*\n", text) if part.strip()]


def signature_problems(name, status, lines, expected):
    """What is wrong with the signature that gpgv's status and status
    lines report: not good, not by the signing key, dated before the key
    as bound now or after now."""
    if status != 0 or signatures.primary_signer(lines) != expected.fingerprint:
        return [f"{name} is not a good signature by the key {expected.fingerprint} of the repository's keyring"]
    made = next(int(line.split()[4]) for line in lines.splitlines() if line.startswith("[GNUPG:] VALIDSIG "))
    if made < expected.bound:
        return [f"{name} was made before the key took its present form"]
    if made > expected.now:
        return [f"{name} is dated after the present time"]
    return []


def listed_file(files, digests, path, size, sha256):
    """What is wrong with the file at path below the repository, which an
    index names at size and sha256."""
    if path not in files:
        return [f"{path}, which an index names, is missing"]
    if os.path.getsize(files[path]) != size or sha256_of(files[path], digests) != sha256:
        return [f"{path} is not the file of {size} bytes and SHA-256 {sha256} that its index names"]
    return []


def apt_problems(repo, files, expected, digests):
    """apt's half: the signed Release, every index it names and its by-hash
    copy, and every .deb and source package of the pool, by its index."""
    suite = f"deb/dists/{apt.SUITE}"
    release = read(files.get(f"{suite}/Release"))
    if release is None:
        return [f"{suite}/Release is missing"]
    found = []
    keyring_path = files.get(KEYRING)
    if keyring_path is None:
        return [f"{KEYRING} is missing"]
    status, lines, signed = signatures.gpgv_signed(files.get(f"{suite}/InRelease", "/nonexistent"), keyring_path)
    found += signature_problems("InRelease", status, lines, expected)
    if status == 0 and signed != release:
        found.append("InRelease does not sign the Release beside it")
    status, lines, _ = signatures.gpgv_status(files.get(f"{suite}/Release.gpg", "/nonexistent"),
                                              files[f"{suite}/Release"], keyring_path)
    found += signature_problems("Release.gpg", status, lines, expected)
    fields = record.fields(release.decode(errors="replace"))
    if fields.get("Acquire-By-Hash") != "yes":
        found.append("Release does not set Acquire-By-Hash")
    named = {}
    for line in fields.get("SHA256", "").split("\n"):
        if not line.strip():
            continue
        digest, size, path = line.split()
        if not INDEX.fullmatch(path):
            found.append(f"Release names {path}, which is not an index")
            continue
        named[path] = digest
        found += listed_file(files, digests, f"{suite}/{path}", int(size), digest)
        found += listed_file(files, digests, f"{suite}/{os.path.dirname(path)}/by-hash/SHA256/{digest}", int(size),
                             digest)
    arches = fields.get("Architectures", "").split()
    wanted = [f"{apt.COMPONENT}/binary-{arch}/Packages" for arch in arches] + [f"{apt.COMPONENT}/source/Sources"]
    indices = {}
    for path in wanted:
        for name in (path, f"{path}.xz"):
            if name not in named:
                found.append(f"Release does not name {name}")
        plain, packed = files.get(f"{suite}/{path}"), files.get(f"{suite}/{path}.xz")
        if plain and packed:
            indices[path] = read(plain).decode(errors="replace")
            if decompressed(packed) != read(plain):
                found.append(f"{path}.xz does not hold {path}")
    # Each .deb of the pool by the Packages of its architecture, or of every
    # architecture where it is for all.
    pool = {path for path in files if path.startswith(f"deb/{apt.POOL}/")}
    for arch in arches:
        index = f"{apt.COMPONENT}/binary-{arch}/Packages"
        listed = set()
        for paragraph in paragraphs(indices.get(index, "")):
            path = f"deb/{paragraph.get('Filename', '')}"
            listed.add(path)
            found += listed_file(files, digests, path, int(paragraph.get("Size", "-1")), paragraph.get("SHA256", ""))
        for path in sorted(pool):
            name = os.path.basename(path)
            deb = apt.DEB.fullmatch(name) or keyring.KEYRING_DEB.fullmatch(name)
            belongs = deb and (keyring.KEYRING_DEB.fullmatch(name) or deb.group(1) == arch)
            if belongs and path not in listed:
                found.append(f"{index} does not name {path}")
    # Each source package by Sources, and every other file of the pool by a
    # source package.
    sourced = set()
    for paragraph in paragraphs(indices.get(f"{apt.COMPONENT}/source/Sources", "")):
        for line in paragraph.get("Checksums-Sha256", "").split("\n"):
            if line.strip():
                digest, size, name = line.split()
                path = f"deb/{paragraph.get('Directory', '')}/{name}"
                sourced.add(path)
                found += listed_file(files, digests, path, int(size), digest)
    for path in sorted(pool):
        if not path.endswith(".deb") and path not in sourced:
            found.append(f"Sources does not name {path}")
    return found


def decompressed(path):
    """The data of the index at path, as its name says it is compressed;
    None where this cannot read it, as of a file cut short or damaged."""
    openers = {".gz": gzip.open, ".xz": lzma.open, ".bz2": bz2.open}
    opener = openers.get(os.path.splitext(path)[1])
    if opener is None:
        return None
    try:
        with opener(path) as file:
            return file.read()
    except (EOFError, OSError, lzma.LZMAError, zlib.error):
        return None


def parsed(path, data=None):
    """The XML of the file at path, or data read from it: a file that is no
    XML, as one cut short, is a reason to stop, naming it."""
    try:
        return ElementTree.fromstring(data) if data is not None else ElementTree.parse(path).getroot()
    except ElementTree.ParseError as error:
        raise Failure(f"{path} is not whole XML ({error}): a damaged file; nothing was written") from None


def dnf_problems(repo, files, expected, digests, checked, work):
    """dnf's half: the signed repomd.xml, every file it names, each RPM of
    the folder by primary.xml, and each RPM's own signature."""
    repomd = files.get("rpm/repodata/repomd.xml")
    if repomd is None:
        return ["rpm/repodata/repomd.xml is missing"]
    found = []
    status, lines, _ = signatures.gpgv_status(files.get("rpm/repodata/repomd.xml.asc", "/nonexistent"), repomd,
                                              files.get(KEYRING, "/nonexistent"))
    found += signature_problems("repomd.xml.asc", status, lines, expected)
    primary = None
    for data in parsed(repomd).iter(f"{REPO_NS}data"):
        path = f"rpm/{data.find(f'{REPO_NS}location').get('href')}"
        checksum, size = data.find(f"{REPO_NS}checksum"), data.find(f"{REPO_NS}size")
        problem = listed_file(files, digests, path, int(size.text), checksum.text) \
            if checksum.get("type") == "sha256" else [f"repomd.xml names {path} by no SHA-256"]
        found += problem
        opened = data.find(f"{REPO_NS}open-checksum")
        if problem or opened is None:
            continue
        content = decompressed(files[path])
        if content is None or hashlib.sha256(content).hexdigest() != opened.text:
            found.append(f"{path} does not hold what repomd.xml says")
        elif data.get("type") == "primary":
            primary, primary_path = content, files[path]
    if primary is None:
        return found + ["repomd.xml names no primary.xml that holds what it says"]
    rpms = {path for path in files if path.startswith("rpm/") and path.count("/") == 1 and path.endswith(".rpm")}
    listed = set()
    for package in parsed(primary_path, primary).iter(f"{COMMON_NS}package"):
        path = f"rpm/{package.find(f'{COMMON_NS}location').get('href')}"
        listed.add(path)
        checksum = package.find(f"{COMMON_NS}checksum")
        found += listed_file(files, digests, path, int(package.find(f"{COMMON_NS}size").get("package")), checksum.text)
    found += [f"primary.xml does not name {path}" for path in sorted(rpms - listed)]
    paths = [files[path] for path in sorted(rpms)]
    for path, signature in sorted(dnf.signatures(paths).items()):
        name = os.path.relpath(path, repo)
        if not dnf.signed_as_now(signature, expected.parts, expected.bound):
            found.append(f"{name} is not signed by the key {expected.fingerprint} as it is bound now")
        elif signature[0] > expected.now:
            found.append(f"{name}'s signature is dated after the present time")
    found += rpm_signature_problems(repo, [path for path in paths if inode(path) not in checked], expected, work)
    return found


def rpm_signature_problems(repo, paths, expected, work):
    """rpm's own check of each RPM's digests and signature, with the
    repository's armoured key alone, as dnf makes it before it installs
    one; the key in a database of rpm's that the run keeps in work."""
    if not paths:
        return []
    database = os.path.join(work, "rpmkeys")
    if not os.path.isdir(database):
        key = os.path.join(work, "key.asc")
        with open(key, "wb") as file:
            file.write(expected.armoured)
        imported = subprocess.run(["rpmkeys", "--dbpath", database, "--import", key], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, check=False)
        if imported.returncode != 0:
            return [f"rpm does not take the repository's key, to check the RPMs' signatures: {imported.stderr.strip()}"]
    checked = subprocess.run(["rpmkeys", "--dbpath", database, "--checksig", "--", *paths], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, check=False)
    good = {line.split(":", 1)[0] for line in checked.stdout.splitlines()
            if line.endswith(": digests signatures OK")}
    failed = [os.path.relpath(path, repo) for path in paths if path not in good]
    said = f" ({checked.stderr.strip().splitlines()[-1]})" if failed and checked.stderr.strip() else ""
    return [f"{', '.join(failed)} fail{'s' if len(failed) == 1 else ''} rpm's check of digests and signature{said}"] \
        if failed else []


def old_state_problems(repo, digests):
    """What in the repository in folder repo, as a run finds it, is not what
    its own signed indices name, one sentence each, naming the file: a run
    builds on it, and signs what it holds anew, only where this finds
    nothing. InRelease and repomd.xml must be good signatures by a key of
    its keyring; every index at the size and SHA-256 that the signed Release
    or repomd.xml gives, every file of the pool and every RPM at those that
    its index gives, and every by-hash copy the file its name says; and
    nothing else in deb/ or rpm/ but the signatures and the repodata/
    files of earlier releases, which dnf clients may still ask for and no
    index of now names. A file that is cut short, changed, of another
    architecture, or put there by another hand is found so. digests gets
    the SHA-256 of each file read."""
    files = files_below(repo)
    keyring_path = files.get(KEYRING)
    if keyring_path is None:
        return [f"{KEYRING} is missing"]
    found, named = [], set()
    suite = f"deb/dists/{apt.SUITE}"
    status, _, signed = signatures.gpgv_signed(files.get(f"{suite}/InRelease", "/nonexistent"), keyring_path)
    if status != 0 or signed is None:
        return [f"{suite}/InRelease is not a good signature by a key of {KEYRING}"]
    if read(files.get(f"{suite}/Release")) != signed:
        found.append(f"{suite}/Release is not what InRelease signs")
    status, _, _ = signatures.gpgv_status(files.get(f"{suite}/Release.gpg", "/nonexistent"),
                                          files.get(f"{suite}/Release", "/nonexistent"), keyring_path)
    if status != 0:
        found.append(f"{suite}/Release.gpg is not a good signature of Release by a key of {KEYRING}")
    named.update(f"{suite}/{name}" for name in ("InRelease", "Release", "Release.gpg"))
    fields = record.fields(signed.decode(errors="replace"))
    indices = {}
    for line in fields.get("SHA256", "").split("\n"):
        parts = line.split()
        if len(parts) != 3 or not parts[1].isdigit():
            continue
        digest, size, path = parts
        problem = listed_file(files, digests, f"{suite}/{path}", int(size), digest)
        found += problem
        named.add(f"{suite}/{path}")
        if not problem and not path.endswith(".xz"):
            indices[path] = read(files[f"{suite}/{path}"]).decode(errors="replace")
    for path, text in sorted(indices.items()):
        for paragraph in paragraphs(text):
            if path.endswith("/Packages"):
                entries = [(paragraph.get("Filename", ""), paragraph.get("Size", ""), paragraph.get("SHA256", ""))]
            else:
                entries = [(f"{paragraph.get('Directory', '')}/{parts[2]}", parts[1], parts[0])
                           for parts in (line.split() for line in paragraph.get("Checksums-Sha256", "").split("\n"))
                           if len(parts) == 3]
            for name, size, digest in entries:
                if not size.isdigit():
                    found.append(f"{suite}/{path} names deb/{name} at no size")
                    continue
                found += listed_file(files, digests, f"deb/{name}", int(size), digest)
                named.add(f"deb/{name}")
    for path in sorted(files):
        # Each by-hash copy, of this Release's indices or an earlier one's,
        # is the file whose SHA-256 its name gives.
        if path.startswith(f"{suite}/") and "/by-hash/SHA256/" in path:
            if sha256_of(files[path], digests) != os.path.basename(path):
                found.append(f"{path} is not the file whose SHA-256 its name gives")
            named.add(path)
    repomd, signature = files.get("rpm/repodata/repomd.xml"), files.get("rpm/repodata/repomd.xml.asc")
    if repomd is None or signature is None:
        return found + ["rpm/repodata/repomd.xml or its signature is missing"]
    status, _, _ = signatures.gpgv_status(signature, repomd, keyring_path)
    if status != 0:
        return found + [f"rpm/repodata/repomd.xml.asc is not a good signature of repomd.xml by a key of {KEYRING}"]
    primary = None
    for data in parsed(repomd).iter(f"{REPO_NS}data"):
        location, checksum, size = (data.find(f"{REPO_NS}{tag}") for tag in ("location", "checksum", "size"))
        if location is None or checksum is None or size is None or not (size.text or "").isdigit():
            found.append("rpm/repodata/repomd.xml names a file without its place, SHA-256 or size")
            continue
        path = f"rpm/{location.get('href')}"
        problem = listed_file(files, digests, path, int(size.text), checksum.text)
        found += problem
        if not problem and data.get("type") == "primary":
            primary = (files[path], decompressed(files[path]))
    if primary is None or primary[1] is None:
        return found + ["rpm/repodata/repomd.xml names no primary.xml that can be read"]
    for package in parsed(*primary).iter(f"{COMMON_NS}package"):
        location, checksum, size = (package.find(f"{COMMON_NS}{tag}") for tag in ("location", "checksum", "size"))
        if location is None or checksum is None or size is None or not (size.get("package") or "").isdigit():
            found.append("primary.xml names a package without its place, SHA-256 or size")
            continue
        path = f"rpm/{location.get('href')}"
        found += listed_file(files, digests, path, int(size.get("package")), checksum.text)
        named.add(path)
    for path in sorted(files):
        kept = path.startswith("rpm/repodata/") or not path.startswith(("deb/", "rpm/"))
        if not kept and path not in named:
            found.append(f"{path} is named by none of the repository's signed indices")
    return found
