"""A run of tools/repository: a release added to the repository."""

import contextlib
import os
import re
import shutil
import time

from .. import keys, programs, signatures, sums
from ..environment import temporary_files_in
from ..messages import Failure, say, step
from . import apt, dnf, folders, intake, keyring, verify

# A key that expires within this time of the signing is refused: users'
# copies of it are then renewed, through the keyring packages, a year
# before it expires.
KEY_LIFETIME = 365 * 86400


class AfterExchange(Failure):
    """A failure once the new repository has taken REPO's place: REPO holds
    the release, but what was to follow did not happen (the exchange
    written to disk, the work folder removed), which a second run does."""
    status = 3


def place(files, repo):
    """Where each file of a release goes in the repository, as {name: path
    below repo}; refuses one that the repository holds otherwise, as a
    version is published once: an RPM, which the repository signs, by its
    header and payload, anything else by its bytes."""
    placed = {name: f"rpm/{name}" if name.endswith(".rpm") else f"deb/{apt.POOL}/{name}" for name in files}
    held = {name: os.path.join(repo, target) for name, target in placed.items()
            if os.path.isfile(os.path.join(repo, target))}
    rpms = [name for name in held if name.endswith(".rpm")]
    published, taken = dnf.query([held[name] for name in rpms], dnf.IDENTITY), dnf.query(
        [files[name] for name in rpms], dnf.IDENTITY)
    for name in sorted(held):
        if name in rpms:
            same = published[held[name]] == taken[files[name]]
        else:
            same = sums.sha256(held[name]) == sums.sha256(files[name])
        if not same:
            raise Failure(f"{repo} holds another {name}: a version is published once; nothing was written")
    return placed


def expected_files(release, placed):
    """The release's files as the repository must publish them, for
    verify.Expected."""
    rpms = [path for name, path in release.files.items() if name.endswith(".rpm")]
    identities = dnf.query(rpms, dnf.IDENTITY)
    return {target: ("rpm", identities[release.files[name]][0]) if name.endswith(".rpm")
            else ("sha256", sums.sha256(release.files[name])) for name, target in placed.items()}


def sign_to(path, key, moment, how, data):
    """Writes a signature of the file data, made as the gpg options how
    say, as a new file at path: gpg writes into a file that is there, which
    may be the old repository's."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    signatures.gpg_sign(key, moment, *how, "--output", path, data)


def make(new, repo, release, placed, key, expected, work, cached=True):
    """Makes the new repository in folder new, from the old one in folder
    repo (where there is one): the release's files, placed, the keyring
    packages where the key or address changed, every RPM signed as the key
    is bound now, the indices and their signatures; returns the inodes of
    the files that it shares with the old. apt-ftparchive starts with the
    cache kept beside repo where cached says so."""
    os.mkdir(work)
    if os.path.isdir(repo):
        shared = folders.link_tree(repo, new)
    else:
        os.mkdir(new)
        shared = set()
    adding = sorted(name for name, target in placed.items() if not os.path.lexists(os.path.join(new, target)))
    step(f"codepages {release.version}: {len(adding)} files")
    for name in adding:
        target = os.path.join(new, placed[name])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        folders.link_or_copy(release.files[name], target)
    deb_root, rpm_root = os.path.join(new, "deb"), os.path.join(new, "rpm")
    suite = apt.suite_folder(deb_root)
    date = max(release.epoch, apt.release_date(os.path.join(suite, "Release")))
    moment = keys.signing_time(key, date, expected.now)
    keys.wait_until(moment)
    if not keyring.current(new, expected.keyring, expected.armoured, expected.url):
        # dpkg-deb gives one field's value alone.
        maintainer = programs.output("dpkg-deb", "--field", next(
            path for name, path in release.files.items() if name.endswith(".deb")), "Maintainer").strip()
        keyring.add(new, expected.keyring, expected.armoured, expected.url, maintainer, moment, work)
    # Each RPM signed as the key is bound now: a renewed key's verifiers
    # find no binding before the renewal, and one that the keyring no
    # longer carries verifies nothing.
    rpms = sorted(os.path.join(rpm_root, name) for name in os.listdir(rpm_root) if name.endswith(".rpm"))
    found = dnf.signatures(rpms)
    to_sign = [path for path in rpms if not dnf.signed_as_now(found[path], expected.parts, expected.bound)]
    changed = [path for path in to_sign if folders.inode(path) in shared]
    for path in changed:
        folders.own_copy(path)
    if to_sign:
        step(f"signing {len(to_sign)} RPMs{f', {len(changed)} of them anew' if changed else ''}")
        dnf.sign(to_sign, key, moment)
    dnf.set_build_times([path for path in rpms if folders.inode(path) not in shared])
    step("apt's indices")
    date = apt.indices(deb_root, release.epoch, work, apt.cache_folder(repo) if cached else None)
    for name, how in (("InRelease", ["--clearsign"]), ("Release.gpg", ["--armor", "--detach-sign"])):
        sign_to(os.path.join(suite, name), key, moment, how, os.path.join(suite, "Release"))
    step("dnf's repodata")
    # createrepo_c reads again only what it finds changed by size and time,
    # which a signature made anew need not change.
    dnf.indices(rpm_root, date, os.path.join(repo, "rpm", "repodata"), update=not changed)
    repomd = os.path.join(rpm_root, "repodata", "repomd.xml")
    sign_to(f"{repomd}.asc", key, moment, ["--armor", "--detach-sign"], repomd)
    folders.new_file(os.path.join(new, folders.KEYRING), expected.keyring)
    folders.new_file(os.path.join(new, folders.ARMOURED), expected.armoured)
    folders.publish_modes(new, shared)
    return shared


def add(repo, release, key, url, next_keys=(), release_key=None, now=None):
    """Adds the release in folder release, signed by the key release_key
    (key where none is named), to the repository in folder repo, signed
    with key, its keyring carrying next_keys besides, its .repo naming url:
    made whole in a folder beside it, read back, and put in its place in
    one step."""
    repo = os.path.abspath(repo)
    parent = os.path.dirname(repo)
    if not re.fullmatch(r"https?://[^\s/]+(/\S*)?", url):
        raise Failure(f"{url} is not the address of a web folder (http:// or https://)")
    url = url.rstrip("/")
    os.makedirs(parent, exist_ok=True)
    with folders.locked(parent):
        folders.remove_leftovers(repo)
        folders.require_repository(repo)
        now = now or int(time.time())
        work = folders.work_folder(repo)
        os.mkdir(work, 0o700)
        exchanged = held = False
        # What making the new repository leaves on the way: apt-ftparchive's
        # cache among it, kept beside REPO once it is in place.
        made = os.path.join(work, "made")
        try:
            with temporary_files_in(os.path.join(work, "tmp")):
                fingerprint = keys.require_strong_key(key, now, KEY_LIFETIME)
                signatures.require_signing_key(fingerprint)
                publishing = keyring.to_publish(repo, fingerprint, next_keys, KEY_LIFETIME)
                # Nothing of REPO is built on, nor signed anew, that its own
                # signed indices do not vouch for.
                digests = {}
                if os.path.isdir(repo):
                    damaged = verify.old_state_problems(repo, digests)
                    if damaged:
                        raise Failure(f"{repo} is not what its own signed indices say: " + damaged[0]
                                      + (f" (and {len(damaged) - 1} more)" if len(damaged) > 1 else "")
                                      + "; restore it from the copy that was uploaded (doc/releasing.md); "
                                      "nothing was written")
                publisher = keys.fingerprint_of(release_key) if release_key else fingerprint
                taken = intake.take_release(release, os.path.join(work, "release"), publisher, now)
                placed = place(taken.files, repo)
                expected = verify.Expected(fingerprint, keys.fingerprints_of_parts(fingerprint),
                                           keys.bound(fingerprint), now, keys.exported(publishing),
                                           keys.exported(publishing, armour=True), url,
                                           expected_files(taken, placed))
                # Whether REPO holds the release already is what its indices
                # say, read as those of a new repository are, where it has
                # each of the release's files; rpm checked its RPMs'
                # signatures when it was published.
                held = os.path.isdir(repo) and all(os.path.isfile(os.path.join(repo, path)) for path in expected.files) \
                    and not verify.problems_of(repo, expected, work, folders.inodes(repo), digests)
                if not held:
                    new = os.path.join(work, "repository")
                    try:
                        shared = make(new, repo, taken, placed, fingerprint, expected, made)
                    except apt.CacheFailed as failure:
                        # Made again from the start, as a run without the
                        # cache makes it, byte for byte.
                        step(f"{failure}; making the new repository again without it")
                        shutil.rmtree(new)
                        shutil.rmtree(made)
                        shared = make(new, repo, taken, placed, fingerprint, expected, made, cached=False)
                    step("reading the new repository back")
                    expected.now = max(now, int(time.time()))
                    problems = verify.problems_of(new, expected, work, shared)
                    if problems:
                        raise Failure(f"the new repository is not whole, and {repo} is left as it was: "
                                      + "; ".join(problems[:8])
                                      + (f"; and {len(problems) - 8} more" if len(problems) > 8 else ""))
                    step("writing the new repository to disk")
                    folders.sync_new(new, shared)
                    exchanged = put_in_place(new, repo)
                folders.sync(parent)
            if exchanged:
                try:
                    apt.keep_cache(made, apt.cache_folder(repo),
                                   os.path.join(repo, "deb", "dists", apt.SUITE, "InRelease"))
                except OSError:
                    pass  # a shortcut: the next run reads the packages again
        except BaseException as failure:
            with contextlib.suppress(OSError):
                remove_work(work, parent)
            if exchanged and isinstance(failure, Exception) and not isinstance(failure, AfterExchange):
                raise AfterExchange(f"{repo} holds codepages {taken.version} now, but what follows failed: "
                                    f"{failure}; run again to complete it") from failure
            raise
        try:
            remove_work(work, parent)
        except OSError as failure:
            if exchanged:
                raise AfterExchange(f"{repo} holds codepages {taken.version} now, but {work} could not be "
                                    f"removed: {failure}; run again to remove it") from failure
            raise
    if held:
        say(f"{repo} holds codepages {taken.version} already; nothing changed")
    else:
        say(f"{repo}: codepages {taken.version} added")


def remove_work(work, parent):
    """Removes the work folder, which holds the new repository that did not
    take REPO's place, or the old one that it replaced."""
    shutil.rmtree(work)
    folders.sync(parent)


def put_in_place(new, repo):
    """Puts the folder new in repo's place, where repo is, in one step;
    returns True. Where that fails, a failure that says whether REPO holds
    new or not: the call's error alone does not tell."""
    moved = folders.inode(new)
    try:
        if os.path.isdir(repo):
            folders.exchange(new, repo)
        else:
            os.rename(new, repo)
    except OSError as failure:
        if os.path.lexists(repo) and folders.inode(repo) == moved:
            raise AfterExchange(f"{repo} holds the new repository, though the call that put it there failed: "
                                f"{failure}; run again to complete it") from failure
        raise
    return True
