"""What the repository reads of the packages it publishes: which files of
a release it takes, what rpm says of an RPM's signature, and the lists of a
.dsc."""

import hashlib
import os
import re
import shutil
import tempfile
import unittest

from releasing.messages import Failure
from releasing.repository import dnf, intake


class ReleaseNamesTest(unittest.TestCase):
    def test_the_packages_of_the_release_s_version_alone(self):
        deb, source, rpm = intake.release_names("1.0.1")
        self.assertEqual(deb.fullmatch("codepages_1.0.1_arm64.deb").group(1), "arm64")
        self.assertEqual(rpm.fullmatch("codepages-1.0.1-1.src.rpm").group(1), "src")
        for name in ("codepages_1.0.1-1.dsc", "codepages_1.0.1.orig.tar.gz", "codepages_1.0.1.orig.tar.gz.asc",
                     "codepages_1.0.1-1.debian.tar.xz"):
            self.assertTrue(source.fullmatch(name), name)
        for name in ("codepages_1.0.0_arm64.deb", "codepages_1.0.1_arm64.deb.asc", "codepages-archive-keyring_1_all.deb",
                     "codepages-1.0.1-2.x86_64.rpm", "codepages-release-1-1.noarch.rpm", "codepages_1.0.1-1.dsc.asc",
                     "codepages-1.0.1.tar.gz", "codepages_1x0x1-1.dsc"):
            self.assertFalse(deb.fullmatch(name) or rpm.fullmatch(name) or source.fullmatch(name), name)


FPR = "8AD92DB1B1A57F8612018992788706F67D964176"


class SignatureTest(unittest.TestCase):
    def test_when_and_by_which_key_as_rpm_describes_it(self):
        # rpm's words in the C locale, its time in UTC: 1797400000 is
        # 2026-12-16 05:46:40; a day of one digit is padded with a blank.
        for text, expected in (
                ("EdDSA/SHA512, Wed Dec 16 05:46:40 2026, Key ID 788706f67d964176", (1797400000, "788706F67D964176")),
                ("RSA/SHA256, Sun Dec  6 05:46:40 2026, Key ID 788706F67D964176", (1796536000, "788706F67D964176")),
                (f"EdDSA/SHA512, Wed Dec 16 05:46:40 2026, Key ID {FPR.lower()}", (1797400000, FPR)),
                ("(none)", None)):
            with self.subTest(text=text):
                self.assertEqual(dnf.read_signature(text), expected)

    def test_signed_as_now_by_the_key_or_a_subkey_once_it_is_bound(self):
        parts = {FPR, "1111111111111111111111111111111111111111"}
        self.assertTrue(dnf.signed_as_now((1797400000, "788706F67D964176"), parts, 1797400000))
        self.assertTrue(dnf.signed_as_now((1797400000, "1111111111111111"), parts, 1797300000))
        self.assertFalse(dnf.signed_as_now((1797400000, "788706F67D964176"), parts, 1797400001))
        self.assertFalse(dnf.signed_as_now((1797400000, "2222222222222222"), parts, 1797300000))
        self.assertFalse(dnf.signed_as_now(None, parts, 0))


def dsc_text(files, drop=(), size_change=0, extra=""):
    """A .dsc of codepages 1.0.1-1 whose three lists name files, {name:
    bytes}, but for those of drop, each at its size plus size_change, and
    the line extra besides in Files."""
    lists = {"Checksums-Sha1": "sha1", "Checksums-Sha256": "sha256", "Files": "md5"}
    text = "Format: 3.0 (quilt)\nSource: codepages\nVersion: 1.0.1-1\n"
    for field, algorithm in lists.items():
        text += f"{field}:\n"
        for name, data in sorted(files.items()):
            if name not in drop:
                text += f" {hashlib.new(algorithm, data).hexdigest()} {len(data) + size_change} {name}\n"
        if field == "Files" and extra:
            text += f" {extra}\n"
    return text


class DscTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.files = {"codepages_1.0.1.orig.tar.gz": b"the source", "codepages_1.0.1-1.debian.tar.xz": b"debian/"}

    def check(self, text):
        paths = {}
        for name, data in {**self.files, "codepages_1.0.1-1.dsc": text.encode()}.items():
            paths[name] = os.path.join(self.folder, name)
            with open(paths[name], "wb") as file:
                file.write(data)
        intake.check_dsc(paths, "1.0.1", "codepages_1.0.1-1.dsc")

    def test_a_dsc_that_names_the_release_s_files_in_each_list_passes(self):
        self.check(dsc_text(self.files))

    def test_each_list_is_checked_names_sizes_and_hashes(self):
        sha1 = hashlib.sha1(b"the source").hexdigest()
        for text, said in (
                (dsc_text(self.files, drop=["codepages_1.0.1-1.debian.tar.xz"]),
                 "Checksums-Sha256 names codepages_1.0.1.orig.tar.gz, and the release holds"),
                (dsc_text(self.files, size_change=1), "is not the file that codepages_1.0.1-1.dsc's Checksums-Sha256 names"),
                (dsc_text(self.files, extra="d41d8cd98f00b204e9800998ecf8427e 0 ../../../../etc/x"),
                 "Files holds a line that is not"),
                (dsc_text(self.files, extra="d41d8cd98f00b204e9800998ecf8427e 0 codepages_1.0.1.orig.tar.gz"),
                 "Files holds a line that is not"),
                # The right hash, at the wrong size, in the SHA-1 list alone.
                (dsc_text(self.files).replace(f"{sha1} 10 ", f"{sha1} 9 ", 1),
                 "codepages_1.0.1.orig.tar.gz is not the file that codepages_1.0.1-1.dsc's Checksums-Sha1 names")):
            with self.subTest(said=said), self.assertRaisesRegex(Failure, re.escape(said)):
                self.check(text)


if __name__ == "__main__":
    unittest.main()
