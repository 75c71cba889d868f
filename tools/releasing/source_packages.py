"""The source packages of a release, from which distributions and build
services (Debian, Launchpad, OBS, COPR) build codepages themselves: a
Debian source package, of format 3.0 (quilt), whose orig.tar.gz is the
release's source tarball byte for byte, and a source RPM of the RPM spec. Both
are made from the tarball alone, along the path that makes the other
packages, with the packaging that the tarball holds: packaging/debian as
debian/, and packaging/rpm/codepages.spec.
"""

import os
import re
import shutil
import subprocess
from dataclasses import dataclass

from . import keys
from .messages import Failure, show

# The first revision of each version, in Debian's and RPM's words alike.
REVISION = "1"

DEBIAN_PACKAGING = "packaging/debian"
DEBIAN_CHANGELOG = "packaging/debian/changelog"
# The changelog of the .deb that the release builds itself, whose version
# has no revision.
DEB_CHANGELOG = "packaging/debian.changelog"
RPM_SPEC = "packaging/rpm/codepages.spec"

# What the release tools run to make them, for the record.
PROGRAMS = ("dpkg-source", "rpmbuild", "xz")

# The watch file's tag that lintian gives where uscan checks no signature,
# which the packaging overrides while the source carries no key.
UNCHECKED_WATCH = "debian-watch-does-not-check-openpgp-signature"
# The name of the key in the source RPM, for %prep to verify the tarball with.
RPM_KEY = "codepages-signing-key.gpg"


@dataclass(frozen=True)
class Upstream:
    """The source tarball's signature, and the public key that made it
    (armoured, minimal), which a signed release carries into its source
    packages, so that each distribution checks the tarball it builds."""
    signature: bytes
    key: bytes


def debian_names(version, signed=False):
    """The files of the Debian source package of version: the .dsc first;
    signed, with the orig tarball's signature last."""
    return [f"codepages_{version}-{REVISION}.dsc", f"codepages_{version}.orig.tar.gz",
            f"codepages_{version}-{REVISION}.debian.tar.xz"] + ([f"codepages_{version}.orig.tar.gz.asc"] if signed else [])


def sign_packaging(debian, key):
    """Makes the debian/ folder debian one that checks the upstream
    signature: the key in debian/upstream/signing-key.asc, where
    dpkg-source and uscan read it; the watch file's line that finds each
    release told to fetch the tarball's signature beside it (.asc), which
    uscan then verifies; and lintian's note that no signature is checked
    dropped from debian/source/lintian-overrides, with the comment before
    it, the file itself where nothing else is left."""
    os.makedirs(os.path.join(debian, "upstream"), exist_ok=True)
    with open(os.path.join(debian, "upstream", "signing-key.asc"), "wb") as file:
        file.write(key)
    watch = os.path.join(debian, "watch")
    with open(watch, encoding="utf-8") as file:
        lines = file.read().split("\n")
    found = [number for number, line in enumerate(lines) if re.match(r"https?://", line)]
    if len(found) != 1:
        raise Failure(f"{DEBIAN_PACKAGING}/watch holds not one line of a release's address")
    lines[found[0]] = "opts=pgpsigurlmangle=s/$/.asc/ " + lines[found[0]]
    with open(watch, "w", encoding="utf-8") as file:
        file.write("\n".join(lines))
    overrides = os.path.join(debian, "source", "lintian-overrides")
    if not os.path.isfile(overrides):
        return
    with open(overrides, encoding="utf-8") as file:
        kept = []
        for line in file.read().splitlines(keepends=True):
            if UNCHECKED_WATCH in line and not line.startswith("#"):
                while kept and kept[-1].startswith("#"):
                    kept.pop()
            else:
                kept.append(line)
    if any(line.strip() and not line.startswith("#") for line in kept):
        with open(overrides, "w", encoding="utf-8") as file:
            file.write("".join(kept))
    else:
        os.remove(overrides)


def srpm_name(version):
    return f"codepages-{version}-{REVISION}.src.rpm"


def _run(args, cwd, what, env=None):
    ran = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, check=False)
    if ran.returncode != 0:
        show(ran.stdout)
        raise Failure(f"{what} failed")


def make_debian(tarball, version, out, work, upstream=None):
    """Makes the Debian source package of the source in tarball, of
    version, in out: the tarball as codepages_VERSION.orig.tar.gz, and
    dpkg-source's codepages_VERSION-1.debian.tar.xz and .dsc; with upstream,
    an Upstream, also the tarball's signature, as
    codepages_VERSION.orig.tar.gz.asc, which the .dsc lists, and the key in
    debian/ (sign_packaging), with which dpkg-source verifies it here and
    wherever the package is unpacked. The source is unpacked afresh, so
    that nothing built in it counts as a change to the tarball's files; its
    debian/ is a copy of its packaging/debian, the modes and times of whose
    files the tarball fixes, and dpkg-source clamps the times to
    SOURCE_DATE_EPOCH, the files it adds too. Returns the paths made."""
    folder = os.path.join(work, "debian-source")
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    subprocess.run(["tar", "-xzf", tarball, "-C", folder], check=True, stdin=subprocess.DEVNULL)
    tree = f"codepages-{version}"
    debian = os.path.join(folder, tree, "debian")
    shutil.copytree(os.path.join(folder, tree, DEBIAN_PACKAGING), debian)
    names = debian_names(version, signed=upstream is not None)
    shutil.copyfile(tarball, os.path.join(folder, names[1]))
    if upstream:
        sign_packaging(debian, upstream.key)
        with open(os.path.join(folder, names[3]), "wb") as file:
            file.write(upstream.signature)
    _run(["dpkg-source", "--build", tree], folder, f"dpkg-source --build {tree}")
    made = []
    for name in names:
        shutil.copy(os.path.join(folder, name), out)
        made.append(os.path.join(out, name))
    return made


def make_srpm(tarball, version, out, work, upstream=None):
    """Makes the source RPM of the source in tarball, of version, in out:
    the RPM spec of the tarball and the tarball itself, with upstream, an
    Upstream, also the tarball's signature and the key, binary, which the
    RPM spec takes as its sources where they are there and verifies the
    tarball with in %prep; packed by rpmbuild under
    fakeroot, so that its files are root's whoever builds it, with the time
    of SOURCE_DATE_EPOCH, no host name, and a payload compressed in one
    thread; with a HOME of its own, so that no ~/.rpmmacros counts.
    Returns its path.

    The source RPM keeps the RPM spec as rpmbuild read it, with its macros
    expanded, the folders of the build among them: they are given relative
    to the folder where rpmbuild runs, and the number of processors is
    given as one, so that where and on what machine it runs leaves no
    trace. A rebuild reads the RPM spec anew, with its own machine's."""
    folder = os.path.join(work, "srpm")
    shutil.rmtree(folder, ignore_errors=True)
    sources, home = os.path.join(folder, "SOURCES"), os.path.join(folder, "home")
    os.makedirs(sources)
    os.mkdir(home)
    shutil.copyfile(tarball, os.path.join(sources, f"codepages-{version}.tar.gz"))
    if upstream:
        with open(os.path.join(sources, f"codepages-{version}.tar.gz.asc"), "wb") as file:
            file.write(upstream.signature)
        with open(os.path.join(sources, RPM_KEY), "wb") as file:
            file.write(keys.dearmoured(upstream.key))
    with subprocess.Popen(["tar", "-xzOf", tarball, f"codepages-{version}/{RPM_SPEC}"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE) as unpack:
        spec = unpack.stdout.read()
    if unpack.returncode != 0:
        raise Failure(f"{os.path.basename(tarball)} holds no {RPM_SPEC}")
    with open(os.path.join(sources, "codepages.spec"), "wb") as file:
        file.write(spec)
    defines = {
        "_topdir": ".", "_sourcedir": "SOURCES", "_srcrpmdir": ".", "_builddir": "BUILD",
        "_buildrootdir": "BUILDROOT", "_smp_build_ncpus": "1",
        "_buildhost": "reproducible", "use_source_date_epoch_as_buildtime": "1",
        "clamp_mtime_to_source_date_epoch": "1", "_source_payload": "w9.xzdio",
    }
    args = ["fakeroot", "rpmbuild", "-bs"]
    for name, value in defines.items():
        args += ["--define", f"{name} {value}"]
    _run(args + ["SOURCES/codepages.spec"], folder, "rpmbuild -bs", env=dict(os.environ, HOME=home))
    name = srpm_name(version)
    if not os.path.isfile(os.path.join(folder, name)):
        raise Failure(f"rpmbuild -bs made no {name}: is the RPM spec's Version {version}?")
    shutil.copy(os.path.join(folder, name), out)
    return os.path.join(out, name)


def changelog_versions(top, version):
    """Each changelog of the packaging in top whose newest entry is not of
    version, with what it names instead, as [(file, found)]: the Debian
    source package's and the RPM spec's, of revision 1, and the RPM spec's Version;
    the release's own .deb's, of the version alone (the RPM's is the
    spec's). A new version needs an entry in each, and each Debian one a
    distribution, not UNRELEASED."""
    wrong = []

    def read(path):
        try:
            with open(os.path.join(top, path), encoding="utf-8") as file:
                return file.read()
        except OSError:
            return ""

    for path, expected in ((DEBIAN_CHANGELOG, f"{version}-{REVISION}"), (DEB_CHANGELOG, version)):
        entry = re.match(r"codepages \(([^)]*)\) ([^;]*);", read(path))
        found = entry.group(1) if entry else "no entry"
        if found != expected:
            wrong.append((path, found))
        elif entry.group(2).split() == ["UNRELEASED"]:
            # What dch writes for an entry that is not released yet.
            wrong.append((path, f"{found} for UNRELEASED"))
    spec = read(RPM_SPEC)
    tag = re.search(r"^Version:\s*(\S+)\s*$", spec, re.M)
    found = tag.group(1) if tag else "no Version"
    if found != version:
        wrong.append((f"{RPM_SPEC}, Version", found))
    entry = re.search(r"^%changelog\n\*[^\n]* - (\S+)\n", spec, re.M)
    found = entry.group(1) if entry else "no entry"
    if found != f"{version}-{REVISION}":
        wrong.append((f"{RPM_SPEC}, %changelog", found))
    return wrong


def require_changelogs(top, version):
    """Refuses a release whose changelogs are not of its version."""
    wrong = changelog_versions(top, version)
    if wrong:
        raise Failure(f"the changelogs are not of version {version}: "
                      + "; ".join(f"{path} names {found}" for path, found in wrong)
                      + ". Add an entry for the version to each, the Debian ones for a distribution, such as "
                      "unstable, not UNRELEASED (see doc/releasing.md)")
