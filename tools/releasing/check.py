"""Checking a published release: rebuilding it from its own tarball, as its
record says it was built, and saying of each package whether it came out the
same. It needs neither git nor anything of a checkout."""

import os
import re
import shutil
import subprocess

from . import dpkg, environment, messages, packages, record, sbom, signatures, source_packages, sums
from .messages import Failure, say, step


def only_name(listed, pattern):
    """The one name in SHA256SUMS that matches the regular expression pattern."""
    names = [name for _, name in listed if re.fullmatch(pattern, name)]
    if len(names) != 1:
        raise Failure(f"SHA256SUMS lists not one file named {pattern}: {' '.join(names) or 'none'}")
    return names[0]


def verify_published(dist, work, name, published):
    """Copies the file name of dist into work, and refuses it unless its sum
    is the published one. The check reads the copy from then on."""
    if not os.path.isfile(os.path.join(dist, name)):
        raise Failure(f"{name} is listed in SHA256SUMS but not in {dist}")
    copy = os.path.join(work, name)
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copy(os.path.join(dist, name), copy)
    if sums.sha256(copy) != published[name]:
        raise Failure(f"{name} does not match SHA256SUMS; nothing was built")
    say(f"{name}: matches SHA256SUMS")
    return copy


def published_upstream(dist, work, published, version, tarball):
    """The tarball's signature and key that a signed release's source
    packages carry (source_packages.Upstream), from the published files,
    each matched against SHA256SUMS first: the signature, and the key from
    the Debian source package's debian/upstream/signing-key.asc. The
    signature is verified with that key, where gpgv is installed; one that
    it does not make over the tarball is refused. None for an unsigned
    release, whose source packages carry neither."""
    names = source_packages.debian_names(version, signed=True)
    if names[3] not in published:
        return None
    signature = verify_published(dist, work, names[3], published)
    packaging = verify_published(dist, work, names[2], published)
    unpacked = subprocess.run(["tar", "-xJOf", packaging, "debian/upstream/signing-key.asc"],
                              stdin=subprocess.DEVNULL, capture_output=True, check=False)
    if unpacked.returncode != 0 or not unpacked.stdout:
        raise Failure(f"{names[2]} holds no debian/upstream/signing-key.asc, the key of {names[3]}")
    signatures.verify_with_key(signature, tarball, unpacked.stdout, work)
    with open(signature, "rb") as file:
        return source_packages.Upstream(file.read(), unpacked.stdout)


def compare_toolchain(recorded, build_arch, installed):
    """Says how this machine's packages differ from those recorded. A name
    without an architecture is of this machine's or of all."""
    differ = False
    for package in recorded:
        if package.arch:
            here = installed.get((package.name, package.arch))
        else:
            here = installed.get((package.name, build_arch), installed.get((package.name, "all")))
        if here is None:
            say(f"toolchain: {package.qualified_name} {package.version} is recorded, "
                "and not installed here")
            differ = True
        elif here != package.version:
            say(f"toolchain: {package.qualified_name} {package.version} is recorded, "
                f"{here} is installed here")
            differ = True
    if differ:
        say("toolchain: the packages may come out different for that reason alone")
    else:
        say("toolchain: every recorded package is installed here at its recorded version")


def check(dist):
    messages.prefix = "check"
    if not os.path.isdir(dist):
        raise Failure(f"{dist} is not a directory")
    environment.clean()
    with environment.run_folder("check") as work:
        if not os.path.isfile(os.path.join(dist, "SHA256SUMS")):
            raise Failure(f"no SHA256SUMS in {dist}")
        sums_copy = os.path.join(work, "SHA256SUMS")
        shutil.copy(os.path.join(dist, "SHA256SUMS"), sums_copy)
        with open(sums_copy, encoding="utf-8", errors="replace") as file:
            listed = sums.parse(file.read())
        published = {name: sum_ for sum_, name in listed}
        # The source tarball; a version holds no hyphen, which sets it apart
        # from the programs' tarballs (codepages-VERSION-linux-ARCH.tar.gz).
        tarball = only_name(listed, r"codepages-[0-9][0-9A-Za-z.+~]*\.tar\.gz")
        record_name = only_name(listed, r"codepages-[0-9][0-9A-Za-z.+~]*\.buildinfo")
        version = tarball.removeprefix("codepages-").removesuffix(".tar.gz")
        if record_name != record.file_name(version):
            raise Failure(f"{record_name} is not the record of {tarball}")

        # The signed list first, then what it lists.
        if os.path.isfile(os.path.join(dist, "SHA256SUMS.asc")):
            signatures.verify(os.path.join(dist, "SHA256SUMS.asc"), sums_copy)
        tarball_copy = verify_published(dist, work, tarball, published)
        record_copy = verify_published(dist, work, record_name, published)
        if os.path.isfile(os.path.join(dist, f"{tarball}.asc")):
            signatures.verify(os.path.join(dist, f"{tarball}.asc"), tarball_copy)
        with open(record_copy, encoding="utf-8", errors="replace") as file:
            recorded = record.parse_record(file.read(), record_name)
        if recorded.version != version:
            raise Failure(f"{record_name} is not of version {version}")
        os.environ["SOURCE_DATE_EPOCH"] = recorded.source_date_epoch
        build_arch = dpkg.architecture()
        compare_toolchain(recorded.installed, build_arch, dpkg.installed())

        out = os.path.join(work, "out")
        os.mkdir(out)
        step(f"rebuilding from {tarball} with SOURCE_DATE_EPOCH={recorded.source_date_epoch}")
        upstream = published_upstream(dist, work, published, version, tarball_copy)
        rebuilt_record = packages.packages_from_tarball(tarball_copy, version, out, work, ran=[],
                                                        upstream=upstream)
        # What this build used that the record does not name: a compiler
        # chosen otherwise here, for one.
        recorded_names = {package.qualified_name for package in recorded.installed}
        for package in sorted(rebuilt_record.installed, key=record.Package.relation):
            if package.qualified_name not in recorded_names:
                say(f"toolchain: {package.qualified_name} {package.version} was used here, "
                    "and is not in the record")

        # The sysroots come from the pins in the tarball, which the record
        # of a release names too.
        recorded_debs, used_debs = set(recorded.sysroot), set(rebuilt_record.sysroot)
        for deb in sorted(used_debs - recorded_debs):
            say(f"toolchain: sysroot package {deb.line()} was used here, and is not in the record")
        for deb in sorted(recorded_debs - used_debs):
            say(f"toolchain: sysroot package {deb.line()} is recorded, and was not used here")

        # The bill of materials of what was rebuilt, as the published record
        # says it was built: the record made here names this machine.
        files = sums.of_folder(out)
        files.update({tarball: published[tarball], record_name: published[record_name]})
        sbom.write(out, recorded, record_name, files)

        failed = False
        checked = 0
        for published_sum, name in listed:
            if name in (tarball, record_name):
                continue
            checked += 1
            rebuilt = os.path.join(out, name)
            if not os.path.isfile(rebuilt):
                say(f"{name}: NOT REBUILT: the tarball makes no such file")
                failed = True
                continue
            rebuilt_sum = sums.sha256(rebuilt)
            if rebuilt_sum == published_sum:
                say(f"{name}: same")
                continue
            say(f"{name}: DIFFERS: published {published_sum}, rebuilt {rebuilt_sum}")
            failed = True
            if os.path.isfile(os.path.join(dist, name)) and shutil.which("diffoscope"):
                subprocess.run(["diffoscope", "--text", "-", os.path.join(dist, name), rebuilt],
                               stdin=subprocess.DEVNULL, check=False)
        for name in sums.files_in(out):
            if name != record_name and name not in published:
                say(f"{name}: rebuilt, and not in SHA256SUMS")
        if checked == 0:
            raise Failure("SHA256SUMS lists no package to check")
        if failed:
            raise Failure("the release does NOT rebuild to its published sums")
        say("every package listed in SHA256SUMS rebuilt to its published sum")
