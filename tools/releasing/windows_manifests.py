"""The manifests with which Windows' package managers install codepages,
made from the release's own .zips:

    winget/manifests/c/codepages/codepages/VERSION/
        codepages.codepages.yaml                 the version
        codepages.codepages.locale.en-US.yaml    the default locale
        codepages.codepages.installer.yaml       the installers
    scoop/bucket/codepages.json                  Scoop's manifest

winget's are laid out as its community repository, microsoft/winget-pkgs,
lays them out, so that the pull request of a version is a copy of that
folder; Scoop's as a bucket holds it. Each names the two .zips by their
download URL and SHA-256, and the program's path inside them. The URLs are
the release's files on the project's site, in a folder of the version's
own, RELEASES_PATH below the homepage that CMakeLists.txt names
(HOMEPAGE_URL): one setting, the publisher's, for every download.

The identifier is codepages.codepages: winget-pkgs names a package
Publisher.Name, after whoever publishes it as they spell themselves, and
this project publishes itself under its own name (as Git.Git and
Neovim.Neovim do), which it spells in lower case everywhere.

The files are written here, not by a YAML or JSON library of the machine's,
so that the same release gives the same bytes: winget's with each scalar a
string, as winget reads them; Scoop's as its buckets require, with CR LF,
an indent of four blanks, no BOM and a final line end.
"""

import json
import os
import re
import time
import zipfile

from .messages import Failure

IDENTIFIER = "codepages.codepages"
MANIFEST_VERSION = "1.28.0"
LOCALE = "en-US"
PUBLISHER = "codepages maintainers"
NAME = "codepages"
LICENSE = "MIT"
SHORT_DESCRIPTION = "Print the ANSI and OEM code pages the system is set to"
DESCRIPTION = ("codepages prints the ANSI and OEM code pages the system is set to, as one short text "
               "a script can read, such as 1252-437, and ends with the number of characters written "
               "as its status.")
TAGS = ["ansi", "code-page", "encoding", "oem"]
COMMAND = "codepages"
PROGRAM = "codepages.exe"
# Where below the homepage the releases are, each in a folder named by its
# version.
RELEASES_PATH = "releases"
# The .zips by the architecture each package manager names.
WINGET_ZIPS = {"x86": "win32", "x64": "win64"}
SCOOP_ZIPS = {"64bit": "win64", "32bit": "win32"}
SCOOP_MANIFEST = "scoop/bucket/codepages.json"


def zip_name(version, kind):
    return f"codepages-{version}-{kind}.zip"


def homepage(source):
    """The project's homepage, as project() in the CMakeLists.txt of the
    source in folder source names it (HOMEPAGE_URL); None where it names
    none, as in a release made before the manifests. One that is not HTTPS
    is refused: package managers fetch what the manifests name."""
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as lists:
        found = re.search(r'^\s*HOMEPAGE_URL\s+"([^"]*)"\s*$', lists.read(), re.M)
    if not found:
        return None
    url = found.group(1).rstrip("/")
    if not re.fullmatch(r"https://[^\s/]+(/[^\s]*)?", url):
        raise Failure(f"HOMEPAGE_URL of CMakeLists.txt is not an HTTPS address: {url}")
    return url


def download_url(site, version, name):
    """Where the release's file name is downloaded from: a folder of its
    version's own, so that each version's files stay where they were."""
    return f"{site}/{RELEASES_PATH}/{version}/{name}"


def licence_url(site):
    """The licence on the page of the releases, which quotes it from the
    newest release's source."""
    return f"{site}/{RELEASES_PATH}/#licence"


def release_notes_url(site, version):
    """The release's entry on the page of the releases."""
    return f"{site}/{RELEASES_PATH}/#{version}"


def program_in(path):
    """The path of codepages.exe inside the .zip at path, the one member of
    that name, in a folder or not."""
    with zipfile.ZipFile(path) as archive:
        found = [name for name in archive.namelist() if name.split("/")[-1] == PROGRAM]
    if len(found) != 1:
        raise Failure(f"{os.path.basename(path)} holds not one {PROGRAM}: {found}")
    return found[0]


_PLAIN = re.compile(r"[A-Za-z0-9][A-Za-z0-9 ._/:()+,-]*[A-Za-z0-9./)]|[A-Za-z0-9]")


def scalar(value):
    """value as a YAML scalar that every YAML reader takes for that text:
    plain where it holds nothing that YAML reads otherwise, else in single
    quotes."""
    if _PLAIN.fullmatch(value) and ": " not in value and " #" not in value:
        return value
    return "'" + value.replace("'", "''") + "'"


def yaml_lines(fields, indent=""):
    """The lines of a YAML mapping of fields, a list of (key, value), where
    a value is text, a list of texts, or a list of mappings (lists of
    (key, value))."""
    lines = []
    for key, value in fields:
        if isinstance(value, str):
            lines.append(f"{indent}{key}: {scalar(value)}")
            continue
        lines.append(f"{indent}{key}:")
        for item in value:
            if isinstance(item, str):
                lines.append(f"{indent}- {scalar(item)}")
            else:
                nested = yaml_lines(item, indent + "  ")
                lines.append(f"{indent}- {nested[0][len(indent) + 2:]}")
                lines.extend(nested[1:])
    return lines


def yaml_file(kind, fields):
    """A winget manifest of kind (version, defaultLocale, installer): its
    first line names its schema, whose $id winget compares with it ignoring
    case, and whose kind and version it reads out of it and matches exactly
    against ManifestType and ManifestVersion: so the kind is spelt as
    ManifestType spells it, defaultLocale, though the schema's $id spells
    it in lower case."""
    schema = f"https://aka.ms/winget-manifest.{kind}.{MANIFEST_VERSION}.schema.json"
    lines = [f"# yaml-language-server: $schema={schema}", ""]
    lines += yaml_lines(fields + [("ManifestType", kind), ("ManifestVersion", MANIFEST_VERSION)])
    return ("\n".join(lines) + "\n").encode()


def winget_folder(version):
    publisher, name = IDENTIFIER.split(".", 1)
    return f"winget/manifests/{IDENTIFIER[0].lower()}/{publisher}/{name.replace('.', '/')}/{version}"


def winget_manifests(site, version, epoch, zips):
    """winget's three files, as {path in the release: bytes}, for the .zips
    zips, {kind (win32, win64): (SHA-256, path of the program inside)}."""
    folder = winget_folder(version)
    ids = [("PackageIdentifier", IDENTIFIER), ("PackageVersion", version)]
    installers = []
    for arch, kind in WINGET_ZIPS.items():
        sha256, program = zips[kind]
        installers.append([
            ("Architecture", arch),
            ("InstallerUrl", download_url(site, version, zip_name(version, kind))),
            ("InstallerSha256", sha256.upper()),
            ("NestedInstallerFiles", [[("RelativeFilePath", program.replace("/", "\\")),
                                       ("PortableCommandAlias", COMMAND)]]),
        ])
    return {
        f"{folder}/{IDENTIFIER}.yaml": yaml_file("version", ids + [("DefaultLocale", LOCALE)]),
        f"{folder}/{IDENTIFIER}.locale.{LOCALE}.yaml": yaml_file("defaultLocale", ids + [
            ("PackageLocale", LOCALE),
            ("Publisher", PUBLISHER),
            ("PublisherUrl", site),
            ("PackageName", NAME),
            ("PackageUrl", site),
            ("License", LICENSE),
            ("LicenseUrl", licence_url(site)),
            ("ShortDescription", SHORT_DESCRIPTION),
            ("Description", DESCRIPTION),
            ("Moniker", COMMAND),
            ("Tags", TAGS),
            ("ReleaseNotesUrl", release_notes_url(site, version)),
        ]),
        f"{folder}/{IDENTIFIER}.installer.yaml": yaml_file("installer", ids + [
            ("InstallerType", "zip"),
            ("NestedInstallerType", "portable"),
            # winget finds a package by its command (search --command)
            # from this list alone, not from PortableCommandAlias.
            ("Commands", [COMMAND]),
            ("ReleaseDate", time.strftime("%Y-%m-%d", time.gmtime(epoch))),
            ("Installers", installers),
        ]),
    }


def scoop_manifest(site, version, zips):
    """Scoop's manifest, as {path in the release: bytes}: each .zip's URL,
    SHA-256 and folder, and how the bucket follows later releases: checkver
    finds the newest version on the page of the releases, and autoupdate
    puts it in the URLs and takes the SHA-256 from that release's
    SHA256SUMS."""
    folder = {kind: zip_name(version, kind).removesuffix(".zip") for kind in SCOOP_ZIPS.values()}
    templated = {kind: zip_name("$version", kind) for kind in SCOOP_ZIPS.values()}
    manifest = {
        "version": version,
        "description": SHORT_DESCRIPTION,
        "homepage": site,
        "license": LICENSE,
        "architecture": {arch: {
            "url": download_url(site, version, zip_name(version, kind)),
            "hash": zips[kind][0],
            "extract_dir": folder[kind],
        } for arch, kind in SCOOP_ZIPS.items()},
        "bin": PROGRAM,
        # The page of the releases, which links each one's source tarball,
        # as Debian's watch file reads it too.
        "checkver": {
            "url": f"{site}/{RELEASES_PATH}/",
            "regex": r"codepages-([\d.]+)\.tar\.gz",
        },
        "autoupdate": {
            "architecture": {arch: {
                "url": download_url(site, "$version", templated[kind]),
                "extract_dir": templated[kind].removesuffix(".zip"),
            } for arch, kind in SCOOP_ZIPS.items()},
            "hash": {"url": download_url(site, "$version", "SHA256SUMS")},
        },
    }
    text = json.dumps(manifest, indent=4, ensure_ascii=False) + "\n"
    return {SCOOP_MANIFEST: text.replace("\n", "\r\n").encode()}


def manifests(source, version, epoch, folder, zip_sha256):
    """The manifests of the release of version, dated epoch, whose .zips
    are in folder, with the SHA-256 that zip_sha256(path) gives, for the
    source in folder source, as {path in the release: bytes}; none where
    its CMakeLists.txt names no homepage."""
    site = homepage(source)
    if site is None:
        return {}
    zips = {}
    for kind in SCOOP_ZIPS.values():
        path = os.path.join(folder, zip_name(version, kind))
        if not os.path.isfile(path):
            raise Failure(f"no {zip_name(version, kind)} was built, which the manifests name")
        zips[kind] = (zip_sha256(path), program_in(path))
    return {**winget_manifests(site, version, epoch, zips), **scoop_manifest(site, version, zips)}
