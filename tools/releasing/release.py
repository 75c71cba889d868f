"""Making the release of the checked-out commit."""

import os
import shutil

from . import environment, keys, packages, record, sbom, signatures, source, source_packages, sums
from .messages import Failure, step


def _of_earlier_release(dist, name):
    """Whether name is a file of the earlier release in dist: its
    SHA256SUMS, a file that it lists, or the signature of either."""
    name = name.removesuffix(".asc")
    if name == "SHA256SUMS":
        return True
    try:
        with open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8", errors="replace") as file:
            return name in sums.listed_names(file.read())
    except OSError:
        return False


def require_usable_dist(dist):
    """dist is made anew: it must be absent, empty, or hold an earlier
    release, whose files, in its folders too, are replaced."""
    if not os.path.lexists(dist):
        return
    if not os.path.isdir(dist):
        raise Failure(f"{dist} is not a directory")
    for top, folders, names in os.walk(dist):
        below = os.path.relpath(top, dist)
        for name in sorted(folders + names):
            path = os.path.join(top, name)
            relative = name if below == "." else f"{below}/{name}"
            if os.path.isdir(path) and not os.path.islink(path):
                continue
            if os.path.isfile(path) and not os.path.islink(path) and _of_earlier_release(dist, relative):
                continue
            raise Failure(f"{dist} holds {relative}, which is not part of an earlier release; "
                          "choose another DIR")


def make(top, dist, key):
    """Makes the release of the commit checked out in top in dist: the
    tarball, every package, the record, the bill of materials, SHA256SUMS,
    and with key their signatures."""
    dist = dist or os.path.join(top, "build", "dist")
    source.require_committed(top)
    require_usable_dist(dist)
    version = source.project_version(top)
    source_packages.require_changelogs(top, version)
    commit = source.head_commit(top)
    os.environ["SOURCE_DATE_EPOCH"] = os.environ.get("SOURCE_DATE_EPOCH") or source.commit_time(top)
    environment.clean()
    if key:
        signatures.require_signing_key(key)
        key = keys.fingerprint_of(key)
        # Every signature dated alike: the same key signs the same release
        # the same way wherever it is made again.
        moment = keys.signing_time(key, int(os.environ["SOURCE_DATE_EPOCH"]))

    with environment.run_folder("release") as work:
        out = os.path.join(work, "out")
        os.mkdir(out)
        tarball = f"codepages-{version}.tar.gz"
        step(f"{tarball} (commit {commit}, SOURCE_DATE_EPOCH={os.environ['SOURCE_DATE_EPOCH']})")
        source.make_tarball(top, version, os.path.join(out, tarball))
        upstream = None
        if key:
            # The tarball's signature first, which the source packages carry;
            # beside the release's files until SHA256SUMS, which lists it not.
            step(f"signing {tarball} with {key}")
            keys.wait_until(moment)
            signatures.sign(key, moment, os.path.join(out, tarball), os.path.join(work, f"{tarball}.asc"))
            with open(os.path.join(work, f"{tarball}.asc"), "rb") as file:
                upstream = source_packages.Upstream(file.read(), keys.exported([key], armour=True))
        built = packages.packages_from_tarball(os.path.join(out, tarball), version, out, work,
                                               ran=["git", "gzip"], commit=commit, upstream=upstream)

        files = sums.of_folder(out)
        step(sbom.file_name(version))
        bill = sbom.write(out, built, record.file_name(version), files)
        files[bill] = sums.sha256(os.path.join(out, bill))

        step("SHA256SUMS")
        listing = sums.format_sums(files)
        with open(os.path.join(out, "SHA256SUMS"), "w", encoding="utf-8") as file:
            file.write(listing)
        if key:
            # Each signature a file of its own beside what it signs, not
            # listed in SHA256SUMS, which it signs; the tarball's, made
            # first, beside it too.
            dsc = source_packages.debian_names(version)[0]
            step(f"signing SHA256SUMS and {dsc} with {key}")
            signatures.sign(key, moment, os.path.join(out, "SHA256SUMS"))
            signatures.sign(key, moment, os.path.join(out, dsc))
            os.rename(os.path.join(work, f"{tarball}.asc"), os.path.join(out, f"{tarball}.asc"))

        # What dist holds is the earlier release alone (require_usable_dist).
        os.makedirs(dist, exist_ok=True)
        if os.listdir(dist):
            step(f"replacing the earlier release in {dist}")
        for name in os.listdir(dist):
            path = os.path.join(dist, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        # SHA256SUMS and its signature last, so that dist never lists files
        # it does not hold.
        for name in sorted(sums.files_in(out), key=lambda name: name.startswith("SHA256SUMS")):
            os.makedirs(os.path.dirname(os.path.join(dist, name)), exist_ok=True)
            shutil.copy(os.path.join(out, name), os.path.join(dist, name))
    step(f"done: {dist}")
    print(listing, end="", flush=True)
