"""winget's and Scoop's manifests, as made from a release's .zips, checked
by tests/validate-windows-manifests as those package managers' validators
would; and each of its checks seen to fail on a manifest broken for it."""

import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from releasing import sums, windows_manifests
from releasing.messages import Failure

VALIDATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "validate-windows-manifests")
SITE = "https://example.invalid/codepages"
VERSION = "1.2.3"
EPOCH = 1797400000  # 2026-12-16
WINGET = "winget/manifests/c/codepages/codepages/1.2.3"
VERSION_FILE = f"{WINGET}/codepages.codepages.yaml"
LOCALE_FILE = f"{WINGET}/codepages.codepages.locale.en-US.yaml"
INSTALLER_FILE = f"{WINGET}/codepages.codepages.installer.yaml"
SCOOP_FILE = "scoop/bucket/codepages.json"

try:
    import yaml
except ImportError:
    yaml = None


@contextlib.contextmanager
def time_zone(zone):
    """This process in the time zone zone for as long as the block runs."""
    before = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    try:
        yield
    finally:
        if before is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = before
        time.tzset()


def write(folder, path, data):
    os.makedirs(os.path.dirname(os.path.join(folder, path)) or folder, exist_ok=True)
    with open(os.path.join(folder, path), "wb") as file:
        file.write(data)


def make_release(folder, homepage=SITE):
    """A release of VERSION in folder, as tools/release lays one out, but
    for what the manifests do not name: the two .zips, each with the
    program in a folder of its own, the tarball and record, the manifests
    made of them, and SHA256SUMS."""
    source = os.path.join(folder, "source")
    write(source, "CMakeLists.txt", f'project(codepages\n    VERSION {VERSION}\n    HOMEPAGE_URL "{homepage}"\n'
                                    f'    LANGUAGES CXX)\n'.encode())
    release = os.path.join(folder, "release")
    os.makedirs(release)
    for kind in ("win32", "win64"):
        with zipfile.ZipFile(os.path.join(release, f"codepages-{VERSION}-{kind}.zip"), "w") as archive:
            archive.writestr(f"codepages-{VERSION}-{kind}/codepages.exe", f"MZ the {kind} program")
            archive.writestr(f"codepages-{VERSION}-{kind}/README.md", "read me")
    write(release, f"codepages-{VERSION}.tar.gz", b"the source")
    write(release, f"codepages-{VERSION}.buildinfo", f"Source: codepages\nSource-Date-Epoch: {EPOCH}\n".encode())
    made = windows_manifests.manifests(source, VERSION, EPOCH, release, sums.sha256)
    for path, data in made.items():
        write(release, path, data)
    relist(release)
    return release, made


def relist(release):
    listed = sums.of_folder(release)
    listed.pop("SHA256SUMS", None)
    write(release, "SHA256SUMS", sums.format_sums(listed).encode())


def validate(release, env=None):
    return subprocess.run([VALIDATE, release], capture_output=True, text=True, check=False, env=env)


class ManifestsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def test_the_files_are_laid_out_as_winget_pkgs_and_a_bucket_keep_them(self):
        _, made = make_release(self.folder)
        self.assertEqual(sorted(made), sorted([VERSION_FILE, LOCALE_FILE, INSTALLER_FILE, SCOOP_FILE]))

    def test_each_download_is_the_release_s_file_in_a_folder_of_its_version(self):
        _, made = make_release(self.folder)
        installer = made[INSTALLER_FILE].decode()
        for kind in ("win32", "win64"):
            self.assertIn(f"InstallerUrl: {SITE}/releases/{VERSION}/codepages-{VERSION}-{kind}.zip\n", installer)
            self.assertIn(f'"url": "{SITE}/releases/{VERSION}/codepages-{VERSION}-{kind}.zip"',
                          made[SCOOP_FILE].decode())
        self.assertIn("ReleaseDate: 2026-12-16\n", installer)

    def test_the_release_date_is_the_day_in_utc_in_any_time_zone(self):
        # EPOCH is 05:46 UTC: the day before, twelve hours west.
        for zone in ("Etc/GMT+12", "Pacific/Kiritimati", "UTC"):
            with self.subTest(zone=zone), time_zone(zone):
                _, made = make_release(tempfile.mkdtemp(dir=self.folder))
                self.assertIn("ReleaseDate: 2026-12-16\n", made[INSTALLER_FILE].decode())

    def test_a_zip_that_holds_not_one_program_is_refused(self):
        release = os.path.join(self.folder, "zips")
        os.makedirs(release)
        for members in ((), ("a/codepages.exe", "b/codepages.exe")):
            with self.subTest(members=members):
                path = os.path.join(release, "codepages.zip")
                with zipfile.ZipFile(path, "w") as archive:
                    archive.writestr("README.md", "read me")
                    for member in members:
                        archive.writestr(member, "MZ")
                with self.assertRaisesRegex(Failure, re.escape(f"holds not one codepages.exe: {list(members)}")):
                    windows_manifests.program_in(path)

    def test_scoop_s_manifest_has_cr_lf_four_blanks_and_a_final_line_end(self):
        _, made = make_release(self.folder)
        data = made[SCOOP_FILE]
        self.assertTrue(data.endswith(b"}\r\n"))
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""))
        self.assertIn(b'\r\n    "version": "1.2.3",\r\n', data)

    def test_a_homepage_that_is_not_https_is_refused_and_none_makes_no_manifest(self):
        with self.assertRaises(Failure):
            make_release(self.folder, homepage="http://example.invalid/codepages")
        source = os.path.join(self.folder, "old")
        write(source, "CMakeLists.txt", b"project(codepages\n    VERSION 1.0.0\n    LANGUAGES CXX)\n")
        self.assertEqual(windows_manifests.manifests(source, "1.0.0", EPOCH, self.folder, sums.sha256), {})

    @unittest.skipIf(yaml is None, "python3-yaml is not installed")
    def test_each_yaml_scalar_reads_back_as_the_text_it_was(self):
        for text in ("1.0.0", "https://example.invalid/a:b", "a: b", "it's", "# not a comment", "x #y",
                     "codepages-1.0.0-win32\\codepages.exe", "-dash", "yes", "null", "0x10", "1e3", "~"):
            with self.subTest(text=text):
                read = yaml.load("\n".join(windows_manifests.yaml_lines([("Key", text)])), Loader=yaml.BaseLoader)
                self.assertEqual(read, {"Key": text})


def replaced(old, new):
    """A change to a manifest's text: old, which must be there, as new."""
    def change(text):
        if old not in text:
            raise AssertionError(f"{old!r} is not in the manifest")
        return text.replace(old, new, 1)
    return change


def changed_zip(release):
    """The win64 .zip holds the program elsewhere than the manifests say."""
    path = os.path.join(release, f"codepages-{VERSION}-win64.zip")
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("elsewhere/codepages.exe", "MZ")
    relist(release)


@unittest.skipIf(subprocess.run([VALIDATE, "/nonexistent"], capture_output=True, check=False).returncode == 77,
                 "python3-jsonschema or python3-yaml is not installed")
class ValidatorTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.release, self.made = make_release(self.folder)

    def test_the_manifests_made_pass(self):
        checked = validate(self.release)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_the_release_date_is_the_day_in_utc_whatever_the_time_zone(self):
        # EPOCH is 05:46 UTC: the day before in Honolulu, the same in Kiritimati.
        for zone in ("Pacific/Honolulu", "Pacific/Kiritimati", "UTC"):
            with self.subTest(zone=zone):
                checked = validate(self.release, env=dict(os.environ, TZ=zone))
                self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_each_fault_is_found(self):
        # the file | how it is broken | what is said of it
        cases = [
            (INSTALLER_FILE, replaced("InstallerSha256: ", "InstallerSha256: X"), "does not match"),
            # winget reads the type out of the URL and matches it exactly.
            (LOCALE_FILE, replaced("defaultLocale.1.28.0", "defaultlocale.1.28.0"),
             "the manifest type in the first line, defaultlocale, is not ManifestType defaultLocale"),
            (VERSION_FILE, replaced("https://aka.ms/", "https://aka.ms/x/"), "is not the schema's $id"),
            (VERSION_FILE, replaced("$schema=", "$schema "), "the first line does not name the schema"),
            (INSTALLER_FILE, replaced("ManifestVersion: 1.28.0", "ManifestVersion: 1.27.0"),
             "the version in the first line, 1.28.0, is not ManifestVersion 1.27.0"),
            (INSTALLER_FILE, replaced("Commands:\n- codepages\n", ""), "Commands does not name the command codepages"),
            (INSTALLER_FILE, replaced("PackageIdentifier: codepages.codepages", "PackageIdentifier: codepages.other"),
             "PackageIdentifier and PackageVersion are not the version manifest's"),
            (VERSION_FILE, replaced("DefaultLocale: en-US", "DefaultLocale: en-GB"), "DefaultLocale is not"),
            (LOCALE_FILE, replaced("/releases/#licence", "/LICENSE"), "LicenseUrl"),
            (LOCALE_FILE, replaced(f"/releases/#{VERSION}", "/releases/"), "ReleaseNotesUrl"),
            (INSTALLER_FILE, replaced("NestedInstallerType: portable\n", ""),
             "a zip installer without NestedInstallerType"),
            (INSTALLER_FILE, replaced("win32\\codepages.exe", "win32\\codepages.com"), "is no .exe"),
            (INSTALLER_FILE, replaced("'codepages-1.2.3-win32\\", "'..\\codepages-1.2.3-win32\\"),
             "leads out of the archive"),
            (INSTALLER_FILE, replaced("'codepages-1.2.3-win32\\", "'C:\\codepages-1.2.3-win32\\"),
             "leads out of the archive"),
            (INSTALLER_FILE, replaced("    PortableCommandAlias: codepages\n- Architecture: x64",
                                      "    PortableCommandAlias: codepages\n"
                                      "  - RelativeFilePath: 'codepages-1.2.3-win32\\codepages.exe'\n"
                                      "    PortableCommandAlias: codepages\n- Architecture: x64"),
             "given twice"),
            (INSTALLER_FILE, replaced("Architecture: x86", "Architecture: x64"),
             "a second installer of type, architecture, locale and scope"),
            (INSTALLER_FILE, replaced("PortableCommandAlias: codepages", "PortableCommandAlias: cp"),
             "is not the program's name"),
            (INSTALLER_FILE, replaced("InstallerUrl: https://", "InstallerUrl: http://"), "is not an HTTPS address"),
            (INSTALLER_FILE, replaced(f"/releases/{VERSION}/", "/releases/latest/"), "is in no folder of version"),
            (INSTALLER_FILE, replaced("ReleaseDate: 2026-12-16", "ReleaseDate: 2026-12-17"), "ReleaseDate"),
            (INSTALLER_FILE, replaced("-win32\\codepages.exe", "-win64\\codepages.exe"), "is not in codepages-1.2.3-win32.zip"),
            (SCOOP_FILE, lambda text: "\ufeff" + text, "begins with a BOM"),
            (SCOOP_FILE, replaced('",\r\n    "homepage"', '",\n    "homepage"'), "does not end in CR LF"),
            (SCOOP_FILE, lambda text: text.removesuffix("\r\n"), "no line end at the end"),
            (SCOOP_FILE, replaced('"bin": "codepages.exe",', '"bin": "codepages.exe", '), "ends in a blank"),
            (SCOOP_FILE, replaced('    "bin"', '  "bin"'), "is not indented by fours"),
            (SCOOP_FILE, replaced('"bin": "codepages.exe"', '"bin": 5'), "5 is not valid"),
            (SCOOP_FILE, replaced('"license": "MIT"', '"license": "MIT-like"'), "is no SPDX identifier"),
            (SCOOP_FILE, replaced('"extract_dir": "codepages-1.2.3-win64"', '"extract_dir": "codepages"'),
             "the bin in extract_dir, is not in"),
            (SCOOP_FILE, replaced("releases/$version/codepages-$version-win64.zip", "releases/latest/codepages-win64.zip"),
             "autoupdate's 64bit url"),
            (SCOOP_FILE, replaced("releases/$version/SHA256SUMS", "releases/SHA256SUMS"), "hash comes from"),
            # Right for this release, but every later one would take its sums.
            (SCOOP_FILE, replaced("releases/$version/SHA256SUMS", f"releases/{VERSION}/SHA256SUMS"), "hash comes from"),
            # Right for this release, but it would name this folder in every later one.
            (SCOOP_FILE, replaced('"extract_dir": "codepages-$version-win64"', '"extract_dir": "codepages-1.2.3-win64"'),
             "autoupdate's 64bit extract_dir"),
        ]
        for path, change, said in cases:
            with self.subTest(path=path, said=said):
                self.release, self.made = make_release(tempfile.mkdtemp(dir=self.folder))
                with open(os.path.join(self.release, path), encoding="utf-8", newline="") as file:
                    text = change(file.read())
                write(self.release, path, text.encode())
                relist(self.release)
                checked = validate(self.release)
                self.assertEqual(checked.returncode, 1, checked.stderr)
                self.assertIn(said, checked.stderr)
        # Where the files themselves are not what the manifests say.
        for breaking, said in ((second_installer, "a second installer manifest"),
                               (wrong_win32_zip, "the SHA-256 of codepages-1.2.3-win32.zip is"),
                               (wrong_sum_listed, "SHA256SUMS gives codepages-1.2.3-win64.zip another SHA-256"),
                               (changed_zip, "is not in codepages-1.2.3-win64.zip"),
                               (two_programs, "codepages-1.2.3-win64.zip holds 2 codepages.exe, not one")):
            with self.subTest(said=said):
                self.release, self.made = make_release(tempfile.mkdtemp(dir=self.folder))
                breaking(self.release)
                checked = validate(self.release)
                self.assertEqual(checked.returncode, 1, checked.stderr)
                self.assertIn(said, checked.stderr)


def two_programs(release):
    """The win64 .zip holds a second codepages.exe beside the one the
    manifests name."""
    path = os.path.join(release, f"codepages-{VERSION}-win64.zip")
    with zipfile.ZipFile(path, "a") as archive:
        archive.writestr("other/codepages.exe", "MZ another")
    relist(release)


def second_installer(release):
    """A second installer manifest beside the first, listed too, which a
    validator that keeps one a kind would take in the first's place."""
    with open(os.path.join(release, INSTALLER_FILE), encoding="utf-8") as file:
        text = file.read()
    write(release, f"{WINGET}/codepages.codepages.installer.x64.yaml",
          text.replace("Architecture: x86", "Architecture: arm64").encode())
    relist(release)


def wrong_win32_zip(release):
    """Another win32 .zip, listed in SHA256SUMS, than the manifests name."""
    write(release, f"codepages-{VERSION}-win32.zip", b"another")
    relist(release)


def wrong_sum_listed(release):
    """SHA256SUMS gives the win64 .zip another SHA-256 than its own."""
    path = os.path.join(release, "SHA256SUMS")
    with open(path, encoding="utf-8") as file:
        text = file.read()
    write(release, "SHA256SUMS", text.replace(sums.sha256(os.path.join(release, f"codepages-{VERSION}-win64.zip")),
                                              "0" * 64).encode())


if __name__ == "__main__":
    unittest.main()
