"""The bill of materials of a release, codepages-VERSION.cdx.json: a
CycloneDX 1.6 document, made from the record of the build and the SHA-256
of each file, that says what each file of the release holds, for scanners
and for those who must know what they install.

It names:
- codepages itself, as the document's subject;
- each file of the release, with its SHA-256;
- the program that each file holds, with the SHA-256 of the program file
  itself as it is installed, so that one who holds only the program finds
  it (the .deb and the RPM of one architecture hold the same one, or each
  its own where their bytes differ);
- what each program carries linked in, inside the program: musl, from the
  sysroot's pinned .deb, in the static programs; the compiler's runtime
  (libgcc's start files and routines) in every program; mingw-w64's runtime
  in the Windows programs. Each is the Debian package it came from, at the
  version that the record names, with a package URL that names the Debian
  release it came from (distro=debian-13) and, where its source package has
  another name, that source (upstream=musl): scanners choose Debian's
  advisories by release, and Debian lists them by source package;
- what the programs of the .debs and RPMs load at run time and do not
  carry: the system's glibc, 2.17 or later, as a dependency with no version
  of its own, so that no scanner takes the build's glibc for the one that
  runs.

The document holds nothing that the record and the files do not fix: no
time but the record's SOURCE_DATE_EPOCH, and a serial number derived from
the record's SHA-256, so that every build of a commit makes the same bytes.
"""

import json
import os
import re
import urllib.parse
import uuid
from dataclasses import dataclass, replace
from datetime import datetime, timezone

from .held import program_sha256s
from .messages import Failure

# Licences, as SPDX expressions: Debian's copyright files of the packages.
MIT = "MIT"
GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
# mingw-w64's runtime; the parts of it that are in the public domain ask
# for nothing.
MINGW_RUNTIME = "ZPL-2.1"
# What of GCC every program carries, whatever the C library.
GCC_RUNTIME_PARTS = "GCC's runtime: libgcc and its start files"

# The oldest glibc that the programs of the .debs and RPMs run with: they
# need no symbol version newer.
GLIBC_AT_LEAST = "2.17"

# The namespace of our documents' serial numbers, which the record's
# SHA-256 names within it.
_SERIAL_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "urn:codepages:sbom")

# The architectures as the file names give them, and as Debian names them;
# a file of another is of no kind known here.
_DEB_ARCH = {"amd64": "amd64", "arm64": "arm64", "armhf": "armhf"}
_RPM_ARCH = {"x86_64": "amd64", "aarch64": "arm64", "armv7hl": "armhf"}
_TARBALL_ARCH = {"x86_64": "amd64", "aarch64": "arm64", "armhf": "armhf"}
_WINDOWS_ARCH = {"win32": "i686", "win64": "x86-64"}

# Debian's releases by their suites' names, as package URLs name them.
DEBIAN_RELEASES = {"buster": "debian-10", "bullseye": "debian-11", "bookworm": "debian-12",
                   "trixie": "debian-13", "forky": "debian-14"}


@dataclass(frozen=True)
class Program:
    """One build of the program: kind is "glibc", "static" or "windows";
    arch is Debian's name of its architecture, or mingw-w64's (i686,
    x86-64) for Windows; form is the package format ("deb", "rpm") where
    the packages of one kind and architecture hold programs of other
    bytes, and each is a program of its own."""
    kind: str
    arch: str
    form: str = ""

    @property
    def ref(self):
        return f"program:{self.kind}-{self.arch}" + (f"-{self.form}" if self.form else "")

    @property
    def description(self):
        return {
            "glibc": f"codepages for Linux on {self.arch}, as the .deb and RPM install it; "
                     f"loads the system's glibc, {GLIBC_AT_LEAST} or later",
            "static": f"codepages for Linux on {self.arch}, static, as the plain tarball holds it; "
                      "carries musl and needs no library",
            "windows": f"codepages.exe for Windows ({self.arch}), as the .zip holds it",
        }[self.kind]


def program_of(name, version):
    """The Program that the release's file name holds; None for the source
    tarball, the record, and a file of no kind known here, which the
    document lists with its SHA-256 alone."""
    v = re.escape(version)
    patterns = (
        (rf"codepages_{v}_([a-z0-9]+)\.deb", "glibc", _DEB_ARCH),
        (rf"codepages-{v}-[0-9]+\.([a-z0-9_]+)\.rpm", "glibc", _RPM_ARCH),
        (rf"codepages-{v}-linux-([a-z0-9_]+)\.tar\.gz", "static", _TARBALL_ARCH),
        (rf"codepages-{v}-(win[0-9]+)\.zip", "windows", _WINDOWS_ARCH),
    )
    for pattern, kind, arches in patterns:
        found = re.fullmatch(pattern, name)
        if found:
            arch = arches.get(found.group(1))
            return Program(kind, arch) if arch else None
    return None


def purl(name, version, arch="", distro="", upstream=""):
    """The package URL of a Debian package: the version percent-encoded, as
    the URL's syntax asks ("+" and an epoch's ":"), and the qualifiers that
    are given, sorted by key, as the syntax asks too."""
    text = f"pkg:deb/debian/{name}@{urllib.parse.quote(version, safe='')}"
    qualifiers = [f"{key}={urllib.parse.quote(value, safe='')}"
                  for key, value in (("arch", arch), ("distro", distro), ("upstream", upstream)) if value]
    return f"{text}?{'&'.join(qualifiers)}" if qualifiers else text


def licences(expression):
    """CycloneDX's licences of an SPDX expression: a bare identifier as one,
    anything longer as an expression."""
    if " " in expression:
        return [{"expression": expression}]
    return [{"license": {"id": expression}}]


def _one(found, what, record_name):
    if len(found) != 1:
        names = " ".join(package.qualified_name for package in found) or "none"
        raise Failure(f"{record_name} names not one package of {what}: {names}")
    return found[0]


def gcc_runtime(record, arch, record_name):
    """The package of the machine's compiler runtime (libgcc) for Linux on
    arch, as the record names it: libgcc-N-dev of the build machine's
    architecture, or of arch, or a cross compiler's libgcc-N-dev-ARCH-cross."""
    def of_arch(package):
        if re.fullmatch(r"libgcc-[0-9]+-dev", package.name):
            return (package.arch or record.build_architecture) == arch
        return re.fullmatch(rf"libgcc-[0-9]+-dev-{re.escape(arch)}-cross", package.name) is not None
    return _one([package for package in record.installed if of_arch(package)],
                f"libgcc for {arch}", record_name)


def _machine_component(program, package, description, expression, record):
    """The component of a package of the build machine that went into
    program, inside it, of the machine's Debian release."""
    upstream = record.sources.get(package.qualified_name, "")
    return {
        "type": "library",
        "bom-ref": f"{program.ref}/{package.name}",
        "name": package.name,
        "version": package.version,
        "description": description,
        "licenses": licences(expression),
        "purl": purl(package.name, package.version, package.arch, record.distro,
                     upstream if upstream != package.name else ""),
    }


def contents(program, record, record_name):
    """The components that program carries linked in."""
    if program.kind == "windows":
        compiler = _one([package for package in record.installed if re.fullmatch(
            rf"gcc-mingw-w64-{program.arch}-(win32|posix)", package.name)],
            f"mingw-w64's compiler for {program.arch}", record_name)
        runtime = _one([package for package in record.installed
                        if package.name == f"mingw-w64-{program.arch}-dev"],
                       f"mingw-w64's runtime for {program.arch}", record_name)
        return [
            _machine_component(program, runtime, "mingw-w64's C runtime: start files, "
                               "libmingw32, libmingwex and the import libraries", MINGW_RUNTIME, record),
            _machine_component(program, compiler, GCC_RUNTIME_PARTS, GCC_RUNTIME, record),
        ]
    found = [_machine_component(program, gcc_runtime(record, program.arch, record_name),
                                GCC_RUNTIME_PARTS, GCC_RUNTIME, record)]
    if program.kind == "static":
        musl = _one([deb for deb in record.sysroot
                     if deb.name == "musl-dev" and deb.arch == program.arch],
                    f"musl for {program.arch}", record_name)
        found.insert(0, {
            "type": "library",
            "bom-ref": f"{program.ref}/musl-dev",
            "name": "musl-dev",
            "version": musl.version,
            "description": "musl, the C library: libc.a and its start files",
            "hashes": [{"alg": "SHA-256", "content": musl.sha256}],
            "licenses": licences(MIT),
            "purl": purl("musl-dev", musl.version, musl.arch, DEBIAN_RELEASES.get(musl.suite, ""),
                         musl.source if musl.source != musl.name else ""),
        })
    return found


def serial_number(record_sha256):
    """The document's serial number: a name-based UUID of the record's
    SHA-256, the same for every document made from that record."""
    return f"urn:uuid:{uuid.uuid5(_SERIAL_NAMESPACE, record_sha256)}"


def programs_held(files, version, held):
    """The Program that each of files holds, as {name: Program}: where the
    packages of one kind and architecture hold programs of other bytes, as
    held gives their SHA-256, each is one of its own, told by its format."""
    found = {name: program for name in sorted(files) if (program := program_of(name, version))}
    digests = {}
    for name, program in found.items():
        if name not in held:
            raise Failure(f"the bill of materials needs the SHA-256 of the program in {name}")
        digests.setdefault(program, set()).add(held[name])
    return {name: replace(program, form=name.rsplit(".", 1)[-1]) if len(digests[program]) > 1 else program
            for name, program in found.items()}


def bill(record, record_name, files, held):
    """The bill of materials, as a dict, of the release whose record is
    record (of the file record_name) and whose files are files, {name:
    SHA-256}, the record among them; held: the SHA-256 of the program in
    each file that holds one, {name: SHA-256}."""
    version = record.version
    if record_name not in files:
        raise Failure(f"the bill of materials needs the SHA-256 of {record_name}")
    time = datetime.fromtimestamp(int(record.source_date_epoch), timezone.utc)
    held_by = programs_held(files, version, held)
    file_components, programs, program_sums, depends = [], {}, {}, {}
    for name in sorted(files):
        ref = f"file:{name}"
        file_components.append({
            "type": "file",
            "bom-ref": ref,
            "name": name,
            "version": version,
            "hashes": [{"alg": "SHA-256", "content": files[name]}],
        })
        program = held_by.get(name)
        depends[ref] = [program.ref] if program else []
        if program:
            programs[program.ref] = program
            program_sums[program.ref] = held[name]

    glibc = {
        "type": "library",
        "bom-ref": "system:glibc",
        "name": "glibc",
        "description": f"The system's GNU C library, {GLIBC_AT_LEAST} or later, which the "
                       "programs of the .debs and RPMs load at run time; not shipped",
        "scope": "required",
    }
    program_components = []
    for ref in sorted(programs):
        program = programs[ref]
        inside = contents(program, record, record_name)
        program_components.append({
            "type": "application",
            "bom-ref": ref,
            "name": "codepages",
            "version": version,
            "description": program.description,
            "hashes": [{"alg": "SHA-256", "content": program_sums[ref]}],
            "licenses": licences(MIT),
            "components": inside,
        })
        depends[ref] = [component["bom-ref"] for component in inside]
        if program.kind == "glibc":
            depends[ref].append(glibc["bom-ref"])
        for component in inside:
            depends[component["bom-ref"]] = []
    depends["codepages"] = [component["bom-ref"] for component in file_components]
    if any(program.kind == "glibc" for program in programs.values()):
        program_components.append(glibc)
        depends[glibc["bom-ref"]] = []

    return {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": serial_number(files[record_name]),
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [{"type": "application", "name": "tools/release",
                                      "version": version}]},
            "component": {
                "type": "application",
                "bom-ref": "codepages",
                "name": "codepages",
                "version": version,
                "description": "Prints the system's ANSI and OEM code pages",
                "licenses": licences(MIT),
            },
        },
        "components": file_components + program_components,
        "dependencies": [{"ref": ref, "dependsOn": depends[ref]} for ref in sorted(depends)],
    }


def format_bill(document):
    """The document's text: JSON, two spaces an indent, keys in the order
    made, ending with a line end."""
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def file_name(version):
    return f"codepages-{version}.cdx.json"


def write(folder, record, record_name, files):
    """Writes the bill of materials of the release into folder, and returns
    its name; files: {name: SHA-256} of every other file of the release,
    the record among them. The programs' sums are read from the packages
    in folder."""
    name = file_name(record.version)
    holding = [file for file in sorted(files) if program_of(file, record.version)]
    held = program_sha256s(folder, holding, record.version)
    with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
        file.write(format_bill(bill(record, record_name, files, held)))
    return name
