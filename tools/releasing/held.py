"""The program that each package of a release holds, read from the package
itself, as it is installed: /usr/bin/codepages of a .deb and an RPM,
bin/codepages of a plain tarball, codepages.exe of a Windows .zip."""

import hashlib
import io
import os
import subprocess
import tarfile
import zipfile

from .messages import Failure


def _run(*args):
    return subprocess.run(args, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE).stdout


def _from_tar(data, member):
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        try:
            found = archive.getmember(member)
        except KeyError:
            return None
        read = archive.extractfile(found) if found.isfile() else None
        return read.read() if read else None


def _from_cpio(data, member):
    """A member of a cpio archive in the "new" format, the payload of an
    RPM as rpm2cpio gives it: a 110-byte header of the magic and thirteen
    8-digit hexadecimal fields, the name, the data, each padded to 4 bytes."""
    at = 0
    while at + 110 <= len(data) and data[at:at + 6] in (b"070701", b"070702"):
        field = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        size, name_size = field[6], field[11]
        name = data[at + 110:at + 110 + name_size - 1].decode("utf-8", "replace")
        start = (at + 110 + name_size + 3) & ~3
        if name == "TRAILER!!!":
            break
        if name.removeprefix("./") == member.removeprefix("./"):  # rpm2cpio's names start so
            return data[start:start + size]
        at = (start + size + 3) & ~3
    return None


def program_bytes(path, version):
    """The bytes of the program that the package at path holds, as its file
    name says it is one of codepages of version; None for any other file."""
    name = os.path.basename(path)
    if name.endswith(".deb"):
        return _from_tar(_run("dpkg-deb", "--fsys-tarfile", path), "./usr/bin/codepages")
    if name.endswith(".rpm"):
        return _from_cpio(_run("rpm2cpio", path), "./usr/bin/codepages")
    if name.endswith(".tar.gz") and name != f"codepages-{version}.tar.gz":
        with open(path, "rb") as file:
            return _from_tar(file.read(), f"{name[:-len('.tar.gz')]}/bin/codepages")
    if name.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            inside = f"{name[:-len('.zip')]}/codepages.exe"
            return archive.read(inside) if inside in archive.namelist() else None
    return None


def program_sha256s(folder, names, version):
    """The SHA-256 of the program in each of names, files of folder that
    hold one, as {name: SHA-256}. Refuses a package that holds none."""
    found = {}
    for name in names:
        program = program_bytes(os.path.join(folder, name), version)
        if program is None:
            raise Failure(f"{name} holds no program where its format puts it")
        found[name] = hashlib.sha256(program).hexdigest()
    return found
