"""What Debian's package database says: which packages are installed, which
package holds a file, and what a package needs."""

import re

from . import programs

_architecture = None


def architecture():
    """This machine's Debian architecture, such as amd64."""
    global _architecture
    if _architecture is None:
        _architecture = programs.output("dpkg", "--print-architecture").strip()
    return _architecture


def installed():
    """Each package installed here, as {(name, arch): version}."""
    listing = programs.output(
        "dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package} ${Architecture} ${Version}\n")
    packages = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[0] == "ii":
            packages[(fields[1], fields[2])] = fields[3]
    return packages


# The directories that a merged /usr makes one with those in /usr.
_MERGED = re.compile(r"/usr/(s?bin|lib[0-9x]*)/")


def dpkg_name(path):
    """The name under which dpkg may know path on a system with a merged
    /usr, where /lib/... and /usr/lib/... are one file: the one without /usr,
    as packages of Debian 12 and earlier put their files there."""
    found = _MERGED.match(path)
    return path[4:] if found else path


def owners(paths):
    """The packages, as dpkg-query -S names them (name or name:arch), that
    hold the files paths, and the paths of no package. Both names of a file
    under a merged /usr are asked."""
    names = sorted({dpkg_name(path) for path in paths})
    if not names:
        return set(), []
    asked = names + ["/usr" + name for name in names]
    answer = []
    for chunk in programs.in_chunks(asked):
        answer += programs.quiet_output("dpkg-query", "-S", "--", *chunk).splitlines()
    packages, found = set(), set()
    for line in answer:
        if line.startswith("diversion by ") or ": /" not in line:
            continue
        holders, path = line.split(": /", 1)
        found.add(dpkg_name("/" + path))
        packages.update(name.strip() for name in holders.split(","))
    return packages, [name for name in names if name not in found]


def qualified(names):
    """The installed packages of names (name or name:arch) as name:arch."""
    result = set()
    for chunk in programs.in_chunks(sorted(names)):
        result.update(programs.quiet_output(
            "dpkg-query", "-W", "-f", "${Package}:${Architecture}\n", "--", *chunk).split())
    return result


def relations(packages):
    """The groups of alternatives ("a (>= 1) | b") in the Pre-Depends and
    Depends of packages, given as name:arch."""
    groups = []
    for chunk in programs.in_chunks(sorted(packages)):
        fields = programs.output("dpkg-query", "-W", "-f", "${Pre-Depends}, ${Depends}\n",
                                 "--", *chunk, check=False)
        for line in fields.splitlines():
            groups += line.split(",")
    return groups


def first_installed(groups, arch, installed_packages):
    """Of each group of alternatives in groups, the first package installed
    for architecture arch or for all, as name:arch."""
    chosen = set()
    for group in groups:
        group = re.sub(r"\([^)]*\)", "", group)
        group = group.replace(":any", "").replace(":native", "").replace(" ", "")
        for name in filter(None, group.split("|")):
            if (name, arch) in installed_packages:
                chosen.add(f"{name}:{arch}")
                break
            if (name, "all") in installed_packages:
                chosen.add(f"{name}:all")
                break
    return chosen


def deb_field(deb, field):
    return programs.output("dpkg-deb", "-f", deb, field).strip()


def sources(packages):
    """The source package of each of packages, given as name:arch, as
    {name:arch: source}."""
    found = {}
    for chunk in programs.in_chunks(sorted(packages)):
        listing = programs.output("dpkg-query", "-W", "-f", "${Package}:${Architecture} ${source:Package}\n",
                                  "--", *chunk, check=False)
        for line in listing.splitlines():
            qualified, _, source = line.partition(" ")
            if source:
                found[qualified] = source
    return found


def deb_source(deb):
    """The source package of the .deb at deb: its Source field without the
    version that may follow it, or, where it has none, its own name."""
    source = deb_field(deb, "Source").split(" ")[0]
    return source or deb_field(deb, "Package")


def distro(os_release="/etc/os-release"):
    """This machine's release as package URLs name it: ID-VERSION_ID of
    os-release, such as debian-12; "" where it names no version, as
    Debian's testing does."""
    found = {}
    try:
        with open(os_release, encoding="utf-8") as file:
            for line in file:
                name, _, value = line.strip().partition("=")
                found[name] = value.strip("\"'")
    except OSError:
        return ""
    if not found.get("ID") or not found.get("VERSION_ID"):
        return ""
    return f"{found['ID']}-{found['VERSION_ID']}"


def versions(packages):
    """(name, arch, version) of each of packages, given as name:arch,
    sorted."""
    found = set()
    for chunk in programs.in_chunks(sorted(packages)):
        listing = programs.output("dpkg-query", "-W", "-f",
                                  "${Package} ${Architecture} ${Version}\n", "--", *chunk,
                                  check=False)
        found.update(tuple(line.split(" ")) for line in listing.splitlines() if line)
    return sorted(found)
