"""The sysroots that the shipped Linux programs are built against: for each
architecture, the Debian packages that packaging/sysroot.lock pins by
suite, version and SHA-256, unpacked into a folder of the user's cache.

A sysroot is made from the pinned .debs alone: each is fetched with apt from
its suite, with a sources list and state of this module's own for each
suite (or taken from a local folder), and refused unless its SHA-256 is the
pinned one. A sysroot is used again
only while it was made from exactly the pinned .debs: its folder is named by
their sums, and it holds the list of them, written before the folder takes
its name in one rename, so that a run cut short leaves nothing that looks
finished.
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

from . import dpkg, sums
from .messages import Failure, step
from .record import SysrootDeb

PINS = "packaging/sysroot.lock"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# The list of the .debs a sysroot was made from, inside it, and the list of
# their source packages, as their Source fields name them.
MADE_FROM = ".codepages-sysroot"
SOURCES = ".codepages-sysroot-sources"


@dataclass(frozen=True, order=True)
class Pin:
    arch: str
    suite: str      # the Debian release it comes from: bullseye, trixie
    name: str
    version: str
    sha256: str

    @property
    def filename(self):
        """The .deb's name in the Debian archive, which leaves out the epoch."""
        return f"{self.name}_{self.version.split(':', 1)[-1]}_{self.arch}.deb"

    def line(self):
        return f"{self.arch} {self.suite} {self.name} {self.version} {self.sha256}"


_PIN = re.compile(r"([a-z0-9]+)\s+([a-z][a-z0-9-]*)\s+([a-z0-9][a-z0-9+.-]*)\s+([0-9][A-Za-z0-9.+~:-]*)\s+([0-9a-f]{64})")


def read_pins(path):
    """The pins of the file at path: one package a line, with blank lines
    and # comments between, and the line of what the build needs (below)."""
    pins = []
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            line = line.split("#", 1)[0].strip()
            if not line or line.split()[0] == "needs":
                continue
            found = _PIN.fullmatch(line)
            if not found:
                raise Failure(f"{path}, line {number}: not an architecture, a suite, a package, "
                              f"a version and a SHA-256: {line}")
            pins.append(Pin(*found.groups()))
    return pins


def read_needs(path):
    """The packages that the build needs in each architecture's sysroot, as
    the file at path names them on its lines `needs PACKAGE...`; none where
    it names none."""
    needs = []
    with open(path, encoding="utf-8") as file:
        for line in file:
            words = line.split("#", 1)[0].split()
            if words[:1] == ["needs"]:
                needs += words[1:]
    return needs


def check_needs(arches, pins, needs):
    """Refuses pins that lack, for one of arches, a package that the build
    needs, before anything is fetched or built."""
    for arch in arches:
        pinned = {pin.name for pin in pins if pin.arch == arch}
        for name in needs:
            if name not in pinned:
                raise Failure(f"{PINS} pins no {name} for {arch}, which the build needs")


def cache_folder():
    """Where sysroots and the .debs they are made from are kept: the
    user's cache, outside any source tree."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "codepages")


def folder_name(arch, pins):
    """The folder of the sysroot of arch made from pins: named by their sums,
    so that other pins make another."""
    text = "".join(pin.line() + "\n" for pin in sorted(pins))
    return f"{arch}-{hashlib.sha256(text.encode()).hexdigest()[:16]}"


def made_from(root):
    """The pins that the sysroot at root says it was made from; [] where it
    says nothing, as a sysroot cut short or not made here."""
    try:
        with open(os.path.join(root, MADE_FROM), encoding="utf-8") as file:
            lines = file.read().splitlines()
    except OSError:
        return []
    found = [_PIN.fullmatch(line) for line in lines]
    return sorted(Pin(*pin.groups()) for pin in found if pin) if all(found) else []


def sources_of(root):
    """The source package of each .deb that the sysroot at root was made
    from, as {name:arch: source}; {} where it lists none, as a sysroot made
    before the list was kept."""
    try:
        with open(os.path.join(root, SOURCES), encoding="utf-8") as file:
            return dict(line.split(" ", 1) for line in file.read().splitlines() if " " in line)
    except OSError:
        return {}


def recorded_debs(root):
    """The .debs of the sysroot at root, as the record names them."""
    pins, sources = made_from(root), sources_of(root)
    if not pins or any(f"{pin.name}:{pin.arch}" not in sources for pin in pins):
        raise Failure(f"the build used the sysroot {root}, which tools/sysroot did not make; "
                      "the record cannot name it")
    return [SysrootDeb(pin.name, pin.arch, pin.version, pin.suite, pin.sha256,
                       sources[f"{pin.name}:{pin.arch}"]) for pin in pins]


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _remove_abandoned(folder):
    """Removes what runs that were cut short left in folder."""
    for name in os.listdir(folder):
        found = re.fullmatch(r"\.(?:partial|download)-[a-z0-9]+-([0-9]+)-.*", name)
        if found and not _alive(int(found.group(1))):
            shutil.rmtree(os.path.join(folder, name), ignore_errors=True)


def _mismatch(path, pin):
    """The SHA-256 of the file at path where it is not the pinned one."""
    actual = sums.sha256(path)
    return actual if actual != pin.sha256 else None


def signed_sha256(cache, pin):
    """The SHA-256 that the signed package lists of pin's suite, as apt last
    fetched them into cache, give for the .deb of pin's package,
    architecture and version; None where they name none, as when the .debs
    came from a folder. apt reads the lists, which it keeps compressed."""
    apt = _apt_folder(cache, pin.suite)
    if not os.path.isdir(os.path.join(apt, "lists")):
        return None
    shown = subprocess.run(["apt-cache", *_apt_options(apt, [pin.arch]), "show",
                            f"{pin.name}:{pin.arch}={pin.version}"],
                           text=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, check=False)
    for line in shown.stdout.splitlines():
        if line.startswith("SHA256:"):
            return line.split(":", 1)[1].strip()
    return None


def cached_mismatch(cache, path, pin, actual):
    """What to say of the cached .deb at path, of SHA-256 actual, that is not
    the one pin names: which of the two changed, where Debian's signed
    package lists tell."""
    signed = signed_sha256(cache, pin)
    if signed == actual:
        return (f"the pin of {pin.filename} in {PINS} was changed: it says SHA-256 {pin.sha256}, "
                f"but Debian's signed package lists give {actual}, the cached {path}'s; "
                f"put their sum back in the lock")
    if signed == pin.sha256:
        return (f"{pin.filename} in the cache has changed since it was fetched: {path} has SHA-256 "
                f"{actual}, not the {pin.sha256} that the lock and Debian's signed package lists give; "
                f"remove it to fetch it again")
    return (f"{pin.filename} in the cache no longer matches the lock: {path} has SHA-256 {actual}, "
            f"the lock pins {pin.sha256}; if the lock is right, remove the file to fetch it again")


def _apt_folder(cache, suite):
    """The folder of apt's sources list and state for the suite: one for
    each, so that a .deb comes from its own suite's signed lists alone."""
    return os.path.join(cache, f"apt-{suite}")


def _apt_options(apt, arches):
    """apt's options for fetching from a sources list and state of our own,
    in the folder apt: the machine's sources, lists and package states stay
    as they are, and its configuration (a proxy, say) still applies."""
    for folder in ("lists/partial", "cache/archives/partial", "sources.list.d"):
        os.makedirs(os.path.join(apt, folder), exist_ok=True)
    open(os.path.join(apt, "status"), "a").close()
    options = {
        "Dir::Etc::SourceList": os.path.join(apt, "sources.list"),
        "Dir::Etc::SourceParts": os.path.join(apt, "sources.list.d"),
        "Dir::State": apt,
        "Dir::State::Lists": os.path.join(apt, "lists"),
        "Dir::State::status": os.path.join(apt, "status"),
        "Dir::Cache": os.path.join(apt, "cache"),
        "APT::Architecture": arches[0],
        "APT::Architectures": ",".join(arches),
        "Acquire::Languages": "none",
        # The pinned sums decide, so an archive's old Release file, as a
        # snapshot of the archive serves, is as good as a new one.
        "Acquire::Check-Valid-Until": "false",
    }
    if os.geteuid() == 0:
        # apt would fetch as its own user, who cannot write to root's cache.
        options["APT::Sandbox::User"] = "root"
    return [word for name, value in options.items() for word in ("-o", f"{name}={value}")]


def _first_error(output):
    """The line of apt's output that says what went wrong first."""
    lines = output.strip().splitlines()
    errors = [line for line in lines if line.startswith("E:")] or lines[-1:] or ["no message"]
    return errors[0]


def _fetch_from_archive(pins, archive, cache, into):
    """Fetches the .debs of pins, all of one suite, from archive into the
    folder into, with apt and the suite's signed package lists."""
    suite = pins[0].suite
    arches = sorted({pin.arch for pin in pins})
    apt = _apt_folder(cache, suite)
    options = _apt_options(apt, arches)
    with open(os.path.join(apt, "sources.list"), "w", encoding="utf-8") as sources:
        sources.write(f"deb [arch={','.join(arches)} signed-by={KEYRING}] {archive} {suite} main\n")
    step(f"fetching the package lists of Debian's {suite} from {archive}")
    update = subprocess.run(["apt-get", *options, "update", "--error-on=any"], text=True,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, check=False)
    if update.returncode != 0:
        raise Failure(f"cannot read the package lists of Debian's {suite} from {archive}: "
                      f"{_first_error(update.stdout)}")
    step(f"fetching {' '.join(pin.filename for pin in pins)}")
    download = subprocess.run(
        ["apt-get", *options, "download", *(f"{pin.name}:{pin.arch}={pin.version}" for pin in pins)],
        cwd=into, text=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, check=False)
    if download.returncode != 0:
        raise Failure(f"cannot fetch the pinned packages from {archive}: {_first_error(download.stdout)}")


def parse_archives(listing):
    """The Debian archives among the sources of apt-get indextargets' lines
    ORIGIN<tab>LABEL<tab>REPO_URI: those whose signed Release file says they
    are Debian's own, not its security archive or another's, in order."""
    found = []
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) == 3 and fields[0] == "Debian" and fields[1] == "Debian" and "://" in fields[2]:
            uri = fields[2].rstrip("/")
            if uri not in found:
                found.append(uri)
    return found


def default_archive():
    """The Debian archive that this machine's apt takes packages from: a
    mirror, or a proxy's address for one, as the machine is set up. Its
    configuration names it; this project names none."""
    listing = subprocess.run(
        ["apt-get", "indextargets", "--format", "$(ORIGIN)\t$(LABEL)\t$(REPO_URI)"],
        text=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        check=False).stdout
    archives = parse_archives(listing)
    if not archives:
        raise Failure("none of this machine's apt sources serves the Debian archive (or apt-get update "
                      "has not read them yet); name a mirror or a snapshot of the Debian archive, or a "
                      "folder of the pinned .debs, with --from or CODEPAGES_SYSROOT_FROM")
    return archives[0]


def _fetch(pins, source, cache):
    """Puts each .deb of pins into cache/debs, fetched from source (an
    archive's URL or a folder of .debs) where it is not there yet, and checks
    every one against its pin."""
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    missing = []
    for pin in pins:
        path = os.path.join(debs, pin.filename)
        if not os.path.exists(path):
            missing.append(pin)
        elif actual := _mismatch(path, pin):
            raise Failure(cached_mismatch(cache, path, pin, actual))
    if not missing:
        return
    source = source or default_archive()
    _remove_abandoned(debs)
    into = tempfile.mkdtemp(prefix=f".download-{missing[0].arch}-{os.getpid()}-", dir=debs)
    try:
        if "://" in source:
            for suite in sorted({pin.suite for pin in missing}):
                _fetch_from_archive([pin for pin in missing if pin.suite == suite],
                                    source, cache, into)
        else:
            for pin in missing:
                if not os.path.isfile(os.path.join(source, pin.filename)):
                    raise Failure(f"{pin.filename} is not in {source}")
                shutil.copy(os.path.join(source, pin.filename), into)
        for pin in missing:
            path = os.path.join(into, pin.filename)
            if not os.path.isfile(path):
                raise Failure(f"{pin.filename} was not fetched from {source}")
            if actual := _mismatch(path, pin):
                raise Failure(f"{pin.filename} from {source} has SHA-256 {actual}, "
                              f"not the pinned {pin.sha256}; refused")
        for pin in missing:
            os.replace(os.path.join(into, pin.filename), os.path.join(debs, pin.filename))
    finally:
        shutil.rmtree(into, ignore_errors=True)


def relative_links(root):
    """Makes each absolute symbolic link under root lead to the same path
    within root, as the linker must find /lib/.../libm.so.6 of the sysroot,
    not of the machine."""
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            target = os.readlink(path) if os.path.islink(path) else ""
            if target.startswith("/"):
                inside = "/" + os.path.relpath(folder, root)
                os.unlink(path)
                os.symlink(os.path.relpath(target, os.path.normpath(inside)), path)


def _unpack(pins, debs, sysroots, final):
    partial = tempfile.mkdtemp(prefix=f".partial-{pins[0].arch}-{os.getpid()}-", dir=sysroots)
    os.chmod(partial, 0o755)  # a root folder like any other, not mkdtemp's private one
    try:
        sources = []
        for pin in pins:
            deb = os.path.join(debs, pin.filename)
            subprocess.run(["dpkg-deb", "-x", deb, partial], check=True, stdin=subprocess.DEVNULL)
            sources.append(f"{pin.name}:{pin.arch} {dpkg.deb_source(deb)}\n")
        relative_links(partial)
        with open(os.path.join(partial, SOURCES), "w", encoding="utf-8") as file:
            file.write("".join(sources))
        with open(os.path.join(partial, MADE_FROM), "w", encoding="utf-8") as file:
            file.write("".join(pin.line() + "\n" for pin in pins))
        if os.path.lexists(final):
            stale = tempfile.mkdtemp(prefix=f".partial-stale-{os.getpid()}-", dir=sysroots)
            os.rename(final, os.path.join(stale, "old"))
            shutil.rmtree(stale, ignore_errors=True)
        try:
            os.rename(partial, final)
        except OSError:
            # Another run made it meanwhile: its sysroot is as good.
            if made_from(final) != pins:
                raise
    finally:
        shutil.rmtree(partial, ignore_errors=True)


def sysroots(arches, pins, source=None):
    """The paths of the sysroots of arches, as {arch: path}, each made from
    those of pins that are of its architecture, and made now where it is not
    made yet. source: where to fetch .debs from, an archive's URL or a
    folder; CODEPAGES_SYSROOT_FROM, or the Debian archive of this machine's
    apt sources, by default."""
    source = source or os.environ.get("CODEPAGES_SYSROOT_FROM")
    cache = cache_folder()
    folder = os.path.join(cache, "sysroots")
    paths, unmade = {}, {}
    for arch in arches:
        of_arch = sorted(pin for pin in pins if pin.arch == arch)
        if not of_arch:
            raise Failure(f"no package of architecture {arch} is pinned in {PINS}")
        paths[arch] = os.path.join(folder, folder_name(arch, of_arch))
        # One made before its sources were listed is made again.
        if made_from(paths[arch]) != of_arch or not sources_of(paths[arch]):
            unmade[arch] = of_arch
    if not unmade:
        return paths
    os.makedirs(folder, exist_ok=True)
    _remove_abandoned(folder)
    _fetch([pin for of_arch in unmade.values() for pin in of_arch], source, cache)
    for arch, of_arch in unmade.items():
        if os.path.lexists(paths[arch]):
            step(f"{paths[arch]} was not made to the end; making it again")
        step(f"unpacking the sysroot for {arch}")
        _unpack(of_arch, os.path.join(cache, "debs"), folder, paths[arch])
    return paths


def pinned_sysroots(top, source=None):
    """Every sysroot that the source at top pins, made where it is not made
    yet, as {arch: path}; {} for a source that pins none."""
    path = os.path.join(top, PINS)
    if not os.path.exists(path):
        return {}
    pins = read_pins(path)
    arches = sorted({pin.arch for pin in pins})
    check_needs(arches, pins, read_needs(path))
    return sysroots(arches, pins, source)
