"""The record of a build, codepages-VERSION.buildinfo, in the deb822 format
of Debian's .buildinfo files: the source, its time, the build machine's
architecture and Debian release, each Debian package that shaped the
packages, with its version, and the source package of each whose source
has another name."""

import re
from dataclasses import dataclass, field

from .messages import Failure


@dataclass(frozen=True, order=True)
class Package:
    """A Debian package at a version. arch is empty where the record leaves
    it out: for a package of the build machine's architecture or of all."""
    name: str
    version: str
    arch: str = ""

    @property
    def qualified_name(self):
        """Its name as the record gives it: name, or name:arch."""
        return f"{self.name}:{self.arch}" if self.arch else self.name

    def relation(self):
        """How the record names it: name (= version), or name:arch (= version)."""
        return f"{self.qualified_name} (= {self.version})"


@dataclass
class Record:
    version: str
    source_date_epoch: str
    build_architecture: str
    installed: list = field(default_factory=list)   # Package, the machine's
    sysroot: list = field(default_factory=list)     # SysrootDeb
    commit: str = ""
    source: str = "codepages"
    # The build machine's Debian release, as package URLs name it
    # (debian-12), and the source package of each of installed, by its
    # qualified name, where its name is another. Records of releases made
    # before they were recorded have neither.
    distro: str = ""
    sources: dict = field(default_factory=dict)


@dataclass(frozen=True, order=True)
class SysrootDeb:
    """A Debian package that a sysroot was unpacked from, the Debian release
    (suite) it came from, the SHA-256 of its .deb, and its source package,
    as the .deb's Source field names it. The records of releases made before
    sysroots took packages of two suites name no suite, and those made
    before sources were recorded no source."""
    name: str
    arch: str
    version: str
    suite: str
    sha256: str
    source: str = ""

    def line(self):
        suite = f"{self.suite} " if self.suite else ""
        source = f" {self.source}" if self.source else ""
        return f"{self.name}:{self.arch} (= {self.version}) {suite}{self.sha256}{source}"


def file_name(version):
    return f"codepages-{version}.buildinfo"


def machine_package(name, arch, version, build_architecture):
    """The Package of a package installed here, as the record names it."""
    return Package(name, version, "" if arch in ("all", build_architecture) else arch)


def _list_field(name, lines, separator):
    if not lines:
        return [f"{name}:"]
    return [f"{name}:"] + [f" {line}{separator}" for line in lines[:-1]] + [f" {lines[-1]}"]


def format_record(record):
    """The text of the record: its fields in a fixed order, and each list
    sorted in C order, so that the same build gives the same bytes."""
    lines = [
        "Format: 1.0",
        f"Source: {record.source}",
        f"Version: {record.version}",
    ]
    if record.commit:
        lines.append(f"Git-Commit: {record.commit}")
    lines += [
        f"Source-Date-Epoch: {record.source_date_epoch}",
        f"Build-Architecture: {record.build_architecture}",
    ]
    if record.distro:
        lines.append(f"Build-Distro: {record.distro}")
    lines += _list_field("Installed-Build-Depends",
                         sorted(package.relation() for package in record.installed), ",")
    if record.sources:
        lines += _list_field("Installed-Build-Sources",
                             sorted(f"{name} {source}" for name, source in record.sources.items()), "")
    if record.sysroot:
        lines += _list_field("Sysroot-Packages", sorted(deb.line() for deb in record.sysroot), "")
    return "\n".join(lines) + "\n"


def fields(text):
    """The fields of a deb822 paragraph, as {name: value}; the lines of a
    value that goes on over several lines are kept, without their first
    space."""
    found, name = {}, None
    for line in text.split("\n"):
        if line.startswith((" ", "\t")) and name:
            found[name] += "\n" + line[1:]
        elif ":" in line:
            name, value = line.split(":", 1)
            found[name] = value.strip()
        elif line:
            name = None
    return found


_RELATION = re.compile(r"([a-z0-9][a-z0-9+.-]*)(?::([a-z0-9]+))? \(= ([^)]+)\)")
_NAME = r"[a-z0-9][a-z0-9+.-]*"
_SYSROOT_DEB = re.compile(rf"({_NAME}):([a-z0-9]+) \(= ([^)]+)\) (?:([a-z][a-z0-9-]*) )?([0-9a-f]{{64}})(?: ({_NAME}))?")
_SOURCE = re.compile(rf"({_NAME}(?::[a-z0-9]+)?) ({_NAME})")
_DISTRO = re.compile(r"[a-z0-9][a-z0-9.+~-]*")


def _entries(found, field, separator, pattern, what, name):
    """The match of pattern on each entry of the list field of found,
    entries parted by separator. Refuses an entry that does not match."""
    matches = []
    for entry in found.get(field, "").replace("\n", separator).split(separator):
        entry = entry.strip()
        if entry:
            match = pattern.fullmatch(entry)
            if not match:
                raise Failure(f"{name}: not {what} in {field}: {entry}")
            matches.append(match)
    return matches


def parse_record(text, name):
    """The Record in text, the file name. Refuses a record without the
    fields that a check needs."""
    found = fields(text)
    for required in ("Version", "Source-Date-Epoch"):
        if required not in found:
            raise Failure(f"{name} has no {required}")
    if not re.fullmatch(r"[0-9]+", found["Source-Date-Epoch"]):
        raise Failure(f"{name} has no Source-Date-Epoch")
    installed = [Package(match.group(1), match.group(3), match.group(2) or "") for match in
                 _entries(found, "Installed-Build-Depends", ",", _RELATION,
                          "a package and its version", name)]
    sysroot = [SysrootDeb(*match.groups(default="")) for match in
               _entries(found, "Sysroot-Packages", "\n", _SYSROOT_DEB,
                        "a package, its version, suite, SHA-256 and source", name)]
    sources = dict(match.groups() for match in
                   _entries(found, "Installed-Build-Sources", "\n", _SOURCE,
                            "a package and its source", name))
    distro = found.get("Build-Distro", "")
    if distro and not _DISTRO.fullmatch(distro):
        raise Failure(f"{name}: not a Debian release in Build-Distro: {distro}")
    return Record(version=found["Version"], source_date_epoch=found["Source-Date-Epoch"],
                  build_architecture=found.get("Build-Architecture", ""),
                  installed=installed, sysroot=sysroot, commit=found.get("Git-Commit", ""),
                  source=found.get("Source", ""), distro=distro, sources=sources)
