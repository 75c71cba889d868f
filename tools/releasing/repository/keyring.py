"""The keys that the repository's keyring carries, and the packages that
carry the keyring to its users, which apt and dnf keep current as they do
the program: codepages-archive-keyring puts it in
/usr/share/keyrings/codepages-archive-keyring.pgp, which apt's entry
names, and codepages-release puts it in /etc/pki/rpm-gpg/ with the .repo
file that names it. A new version of each is made whenever the key, the
next key or the repository's address changes. Their control file and RPM
spec are the files beside this one."""

import email.utils
import gzip
import hashlib
import io
import os
import re
import shutil
import string
import subprocess
import tarfile
import time

from .. import keys, programs, signatures
from ..messages import Failure, step
from . import apt
from .folders import ARMOURED, KEYRING

ARCHIVE_KEYRING = "codepages-archive-keyring"
RELEASE_PACKAGE = "codepages-release"
KEYRING_FILE = "usr/share/keyrings/codepages-archive-keyring.pgp"
RPM_KEY_FILE = "etc/pki/rpm-gpg/RPM-GPG-KEY-codepages"
REPO_FILE = "etc/yum.repos.d/codepages.repo"
KEYRING_DEB = re.compile(rf"{ARCHIVE_KEYRING}_([0-9]+)_all\.deb")
HERE = os.path.dirname(os.path.abspath(__file__))


def template(name, **values):
    """The file name beside this one, with values put in for its $names."""
    with open(os.path.join(HERE, name), encoding="utf-8") as file:
        return string.Template(file.read()).substitute(values)


def repo_file(url):
    """dnf's and zypper's .repo of the repository at url, as README.md
    gives it and codepages-release installs it. dnf looks for a new
    release once a day, as apt's daily timer does, rather than after its
    default of 48 hours: each look fetches repomd.xml alone, a few KiB,
    where nothing changed, so a fix reaches every host within a day for
    next to nothing, however seldom releases come."""
    return (f"[codepages]\nname=codepages\nbaseurl={url}/rpm\nenabled=1\ngpgcheck=1\nrepo_gpgcheck=1\n"
            f"gpgkey=file:///{RPM_KEY_FILE}\nmetadata_expire=1d\n").encode()


def newest(pool):
    """The version of the newest codepages-archive-keyring in the pool; 0
    where there is none."""
    if not os.path.isdir(pool):
        return 0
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


def current(repo, keyring, armoured, url):
    """Whether the newest keyring packages of the repository in folder repo
    carry keyring and armoured, the key as exported now, and the .repo of
    url."""
    pool = os.path.join(repo, "deb", apt.POOL)
    version = newest(pool)
    if not version:
        return False
    deb = os.path.join(pool, f"{ARCHIVE_KEYRING}_{version}_all.deb")
    rpm = os.path.join(repo, "rpm", f"{RELEASE_PACKAGE}-{version}-1.noarch.rpm")
    return (os.path.isfile(rpm) and deb_member(deb, KEYRING_FILE) == keyring
            and rpm_member(rpm, RPM_KEY_FILE) == armoured and rpm_member(rpm, REPO_FILE) == repo_file(url))


def fixed_times(root, moment):
    """The modes and times of what a package holds, whatever the umask and
    the clock of whoever builds it."""
    for folder, _, names in os.walk(root):
        os.chmod(folder, 0o755)
        for name in names:
            os.chmod(os.path.join(folder, name), 0o644)
            os.utime(os.path.join(folder, name), (moment, moment))
    for folder, _, _ in os.walk(root):
        os.utime(folder, (moment, moment))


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
    write(os.path.join(root, "DEBIAN", "control"),
          template(f"{ARCHIVE_KEYRING}.control", version=version, maintainer=maintainer, size=size).encode())
    md5sums = "".join(f"{hashlib.md5(data).hexdigest()}  {path}\n" for path, data in sorted(files.items()))
    write(os.path.join(root, "DEBIAN", "md5sums"), md5sums.encode())
    fixed_times(root, moment)
    path = os.path.join(out, f"{ARCHIVE_KEYRING}_{version}_all.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, path],
                   env=dict(os.environ, SOURCE_DATE_EPOCH=str(moment)), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True, preexec_fn=programs.ending_with_this_process)
    return path


def release_rpm(work, version, armoured, repo_text, maintainer, moment, out):
    """Builds codepages-release-VERSION-1.noarch.rpm into out, holding the
    .repo file and the armoured key, with rpmbuild as make_srpm runs it:
    the time of moment, no host name, and a home and temporary folder in
    work."""
    top = os.path.join(work, "rpmbuild")
    sources = os.path.join(top, "SOURCES")
    write(os.path.join(sources, "codepages.repo"), repo_text)
    write(os.path.join(sources, "RPM-GPG-KEY-codepages"), armoured)
    spec = template(f"{RELEASE_PACKAGE}.spec", version=version, repo_file=REPO_FILE, key_file=RPM_KEY_FILE,
                    day=time.strftime("%a %b %d %Y", time.gmtime(moment)), maintainer=maintainer)
    write(os.path.join(top, "SPECS", f"{RELEASE_PACKAGE}.spec"), spec.encode())
    for path in (os.path.join(sources, "codepages.repo"), os.path.join(sources, "RPM-GPG-KEY-codepages")):
        os.utime(path, (moment, moment))
    os.makedirs(os.path.join(work, "home"), exist_ok=True)
    os.makedirs(os.path.join(work, "rpm-tmp"), exist_ok=True)
    defines = {"_topdir": top, "_tmppath": os.path.join(work, "rpm-tmp"), "_db_backend": "dummy",
               "_dbpath": os.path.join(work, "rpmdb"), "_buildhost": "reproducible",
               "use_source_date_epoch_as_buildtime": "1", "clamp_mtime_to_source_date_epoch": "1",
               "_binary_payload": "w9.xzdio", "_smp_build_ncpus": "1"}
    args = ["fakeroot", "rpmbuild", "-bb"]
    for name, value in defines.items():
        args += ["--define", f"{name} {value}"]
    subprocess.run(args + [os.path.join(top, "SPECS", f"{RELEASE_PACKAGE}.spec")], stdin=subprocess.DEVNULL,
                   capture_output=True, check=True, preexec_fn=programs.ending_with_this_process,
                   env=dict(os.environ, HOME=os.path.join(work, "home"), SOURCE_DATE_EPOCH=str(moment)))
    name = f"{RELEASE_PACKAGE}-{version}-1.noarch.rpm"
    shutil.copyfile(os.path.join(top, "RPMS", "noarch", name), os.path.join(out, name))
    return os.path.join(out, name)


def add(new, keyring, armoured, url, maintainer, moment, work):
    """Adds the keyring packages, of the next version, to the new
    repository in folder new; returns their paths."""
    pool, rpm_root = os.path.join(new, "deb", apt.POOL), os.path.join(new, "rpm")
    version = newest(pool) + 1
    step(f"{ARCHIVE_KEYRING} and {RELEASE_PACKAGE} {version}: the key as it signs now")
    os.makedirs(pool, exist_ok=True)
    os.makedirs(rpm_root, exist_ok=True)
    return [keyring_deb(os.path.join(work, "keyring-deb"), version, keyring, maintainer, moment, pool),
            release_rpm(work, version, armoured, repo_file(url), maintainer, moment, rpm_root)]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)


# --- The keys that the repository's keyring carries ---------------------

def published_keys(repo):
    """The fingerprints of the keys in the repository's keyring, and of the
    one that signed its Release, from the files alone; none of a new
    repository. An InRelease that no key of the keyring signed is refused:
    another hand changed the repository."""
    path = os.path.join(repo, KEYRING)
    if not os.path.isfile(path):
        return [], None
    fingerprints = keys.primary_fingerprints(
        programs.output("gpg", "--batch", "--with-colons", "--show-keys", path))
    signer = signatures.signer(os.path.join(repo, "deb", "dists", apt.SUITE, "InRelease"), path)
    if signer is None:
        raise Failure(f"{repo}'s InRelease is not signed by a key of its own keyring: was it changed by another "
                      "hand? Nothing was written")
    return fingerprints, signer


def to_publish(repo, fingerprint, next_keys, lifetime):
    """The keys that the repository's keyring carries: the signing key,
    which must be one of those it carried already, where it carried any,
    first, then each next key, those given and those that the keyring
    carried as next keys before, each held to the key's policy, and not to
    expire within lifetime; a next key stays there until it signs, and the
    key that signed before leaves it once another signs."""
    carried, signer = published_keys(repo)
    # Users hold the keys of the published keyring alone: a key that is not
    # one of them would sign a Release and RPMs that every client refuses,
    # the keyring package that brings it among them.
    if carried and fingerprint not in carried:
        raise Failure(f"the key {fingerprint} is not in {repo}'s published keyring ({', '.join(carried)}), "
                      "the keys its users hold, which would refuse all it signs: publish it first with "
                      f"--next-key {fingerprint}, and sign with it once users have had the keyring packages; "
                      "nothing was written")
    kept = [key for key in carried if key != signer]
    following = []
    for key in list(next_keys) + kept:
        if keys.colon_listing(key, check=False).returncode != 0:
            raise Failure(f"{repo}'s keyring carries the next key {key}, which this keyring lacks: import it "
                          f"(gpg --import {os.path.join(repo, ARMOURED)}); nothing was written")
        key = keys.require_strong_key(key, lifetime=lifetime)
        if key != fingerprint and key not in following:
            following.append(key)
    return [fingerprint] + sorted(following)
