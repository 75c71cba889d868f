"""The pins of the sysroot packages, the folder a sysroot is kept in, and the
links inside it."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from releasing import sysroot
from releasing.messages import Failure
from releasing.sysroot import Pin

SHA = "ab" * 32


class PinsTest(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".lock", delete=False) as file:
            file.write(text)
        self.addCleanup(os.unlink, file.name)
        return sysroot.read_pins(file.name)

    def test_reads_one_package_a_line_between_comments(self):
        pins = self.read(f"# comment\n\namd64  bullseye  libc6  2.31-13+deb11u11  {SHA}  # glibc\n"
                         f"armhf trixie libcrypt1 1:4.4.18-4 {SHA}\n")
        self.assertEqual(pins, [Pin("amd64", "bullseye", "libc6", "2.31-13+deb11u11", SHA),
                                Pin("armhf", "trixie", "libcrypt1", "1:4.4.18-4", SHA)])
        # Debian's file names leave the epoch out.
        self.assertEqual(pins[1].filename, "libcrypt1_4.4.18-4_armhf.deb")

    def test_reads_what_the_build_needs_apart_from_the_pins(self):
        text = f"needs libc6 musl-dev  # the builds'\namd64 bullseye libc6 2.31 {SHA}\nneeds linux-libc-dev\n"
        self.assertEqual(self.read(text), [Pin("amd64", "bullseye", "libc6", "2.31", SHA)])
        with tempfile.NamedTemporaryFile("w", suffix=".lock", delete=False) as file:
            file.write(text)
        self.addCleanup(os.unlink, file.name)
        self.assertEqual(sysroot.read_needs(file.name), ["libc6", "musl-dev", "linux-libc-dev"])

    def test_refuses_pins_without_a_needed_package_and_names_it(self):
        pins = [Pin("amd64", "bullseye", "libc6", "2.31", SHA), Pin("amd64", "trixie", "musl-dev", "1.2.5", SHA),
                Pin("arm64", "bullseye", "libc6", "2.31", SHA)]
        sysroot.check_needs(["amd64"], pins, ["libc6", "musl-dev"])
        with self.assertRaisesRegex(Failure, "^packaging/sysroot.lock pins no musl-dev for arm64, "
                                             "which the build needs$"):
            sysroot.check_needs(["amd64", "arm64"], pins, ["libc6", "musl-dev"])

    def test_refuses_a_line_it_cannot_read_and_names_it(self):
        for line in (f"amd64 bullseye libc6 2.31 {SHA[:-1]}", "amd64 bullseye libc6 2.31",
                     f"amd64 bullseye libc6 2.31 {SHA} x", f"amd64 bullseye ../libc6 2.31 {SHA}",
                     f"amd64 bullseye libc6 2.31/x {SHA}",
                     # a suite is a name alone, as it goes into apt's sources list
                     f"amd64 libc6 2.31 {SHA}", f"amd64 trixie/x libc6 2.31 {SHA}",
                     f"amd64 [trusted=yes] libc6 2.31 {SHA}"):
            with self.subTest(line=line), self.assertRaisesRegex(Failure, "line 2: "):
                self.read(f"# pins\n{line}\n")

    def test_the_folder_is_named_by_every_pin_of_its_architecture(self):
        pins = [Pin("arm64", "bullseye", "libc6", "2.31-13", SHA), Pin("arm64", "bullseye", "libc6-dev", "2.31-13", SHA)]
        name = sysroot.folder_name("arm64", pins)
        self.assertTrue(name.startswith("arm64-"))
        self.assertEqual(name, sysroot.folder_name("arm64", list(reversed(pins))))
        for changed in (Pin("arm64", "bullseye", "libc6", "2.31-14", SHA),
                        Pin("arm64", "bullseye", "libc6", "2.31-13", "cd" * 32),
                        Pin("arm64", "trixie", "libc6", "2.31-13", SHA)):
            with self.subTest(changed=changed):
                self.assertNotEqual(name, sysroot.folder_name("arm64", [changed, pins[1]]))


class FetchTest(unittest.TestCase):
    """Pins of two suites: each suite's .debs come from its own signed lists."""

    def setUp(self):
        self.cache = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.cache)

    def test_fetches_the_pins_of_each_suite_with_that_suites_lists(self):
        contents = {"a": b"from bullseye", "b": b"from trixie", "c": b"for arm64"}
        pins = [Pin("amd64", "bullseye", "a", "1", hashlib.sha256(contents["a"]).hexdigest()),
                Pin("amd64", "trixie", "b", "2", hashlib.sha256(contents["b"]).hexdigest()),
                Pin("arm64", "bullseye", "c", "3", hashlib.sha256(contents["c"]).hexdigest())]
        fetched = []

        def fetch(of_suite, archive, cache, into):
            fetched.append((of_suite[0].suite, [pin.name for pin in of_suite], archive))
            for pin in of_suite:
                with open(os.path.join(into, pin.filename), "wb") as file:
                    file.write(contents[pin.name])

        with mock.patch.object(sysroot, "_fetch_from_archive", side_effect=fetch):
            sysroot._fetch(pins, "http://mirror.example/debian", self.cache)
        self.assertEqual(fetched, [("bullseye", ["a", "c"], "http://mirror.example/debian"),
                                   ("trixie", ["b"], "http://mirror.example/debian")])
        with open(os.path.join(self.cache, "debs", "b_2_amd64.deb"), "rb") as file:
            self.assertEqual(file.read(), b"from trixie")

    def test_names_the_suite_in_apts_sources_and_in_its_failure(self):
        pins = [Pin("armhf", "trixie", "musl-dev", "1.2.5", SHA)]
        refused = subprocess.CompletedProcess([], 100, stdout="W: slow\nE: no Release file\n")
        with mock.patch.object(sysroot.subprocess, "run", return_value=refused), \
                mock.patch.object(sysroot, "step"), \
                self.assertRaisesRegex(Failure, "^cannot read the package lists of Debian's trixie "
                                                "from http://mirror.example/debian: E: no Release file$"):
            sysroot._fetch_from_archive(pins, "http://mirror.example/debian", self.cache, self.cache)
        with open(os.path.join(self.cache, "apt-trixie", "sources.list"), encoding="utf-8") as file:
            self.assertEqual(file.read(), f"deb [arch=armhf signed-by={sysroot.KEYRING}] "
                                          "http://mirror.example/debian trixie main\n")
        self.assertFalse(os.path.exists(os.path.join(self.cache, "apt-bullseye")))


class ArchivesTest(unittest.TestCase):
    def test_takes_debians_own_archive_from_apts_sources_in_order(self):
        listing = "\n".join([
            "Debian\tDebian-Security\thttp://security.example/debian-security/",
            "Google\tcloud-sdk\thttps://packages.example/apt/",
            "Debian\tDebian\thttp://mirror.example/debian/",
            "Debian\tDebian\thttp://mirror.example/debian/",
            "Debian\tDebian\thttp://proxy.example:3142/debian/",
            "\t\thttp://unread.example/debian/",
        ])
        self.assertEqual(sysroot.parse_archives(listing),
                         ["http://mirror.example/debian", "http://proxy.example:3142/debian"])

    def test_finds_none_where_apt_serves_no_debian_archive(self):
        self.assertEqual(sysroot.parse_archives("Ubuntu\tUbuntu\thttp://archive.example/ubuntu/\n"), [])
        self.assertEqual(sysroot.parse_archives(""), [])


class RelativeLinksTest(unittest.TestCase):
    def test_absolute_links_lead_within_the_sysroot(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(f"{root}/lib/x86_64-linux-gnu")
        os.makedirs(f"{root}/usr/lib/x86_64-linux-gnu")
        with open(f"{root}/lib/x86_64-linux-gnu/libm.so.6", "w") as file:
            file.write("the sysroot's")
        os.symlink("/lib/x86_64-linux-gnu/libm.so.6", f"{root}/usr/lib/x86_64-linux-gnu/libm.so")
        os.symlink("/lib/x86_64-linux-gnu", f"{root}/lib64")
        os.symlink("libm.so.6", f"{root}/lib/x86_64-linux-gnu/libm.so")
        sysroot.relative_links(root)
        self.assertEqual(os.readlink(f"{root}/usr/lib/x86_64-linux-gnu/libm.so"),
                         "../../../lib/x86_64-linux-gnu/libm.so.6")
        self.assertEqual(os.readlink(f"{root}/lib64"), "lib/x86_64-linux-gnu")
        self.assertEqual(os.readlink(f"{root}/lib/x86_64-linux-gnu/libm.so"), "libm.so.6")
        with open(f"{root}/usr/lib/x86_64-linux-gnu/libm.so") as file:
            self.assertEqual(file.read(), "the sysroot's")


class RecordedDebsTest(unittest.TestCase):
    def root(self, sources):
        """A sysroot made from two pins, whose list of sources holds the lines given."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        pins = [Pin("amd64", "bullseye", "libc6", "2.31-13", SHA), Pin("amd64", "trixie", "musl-dev", "1.2.5-3", SHA)]
        with open(os.path.join(root, sysroot.MADE_FROM), "w", encoding="utf-8") as file:
            file.write("".join(pin.line() + "\n" for pin in pins))
        with open(os.path.join(root, sysroot.SOURCES), "w", encoding="utf-8") as file:
            file.write("".join(line + "\n" for line in sources))
        return root

    def test_names_each_deb_with_its_source(self):
        debs = sysroot.recorded_debs(self.root(["libc6:amd64 glibc", "musl-dev:amd64 musl"]))
        self.assertEqual([(deb.name, deb.suite, deb.source) for deb in debs],
                         [("libc6", "bullseye", "glibc"), ("musl-dev", "trixie", "musl")])

    def test_refuses_a_sysroot_whose_sources_miss_a_pin_as_not_made_here(self):
        root = self.root(["libc6:amd64 glibc"])
        with self.assertRaisesRegex(Failure, "which tools/sysroot did not make"):
            sysroot.recorded_debs(root)


if __name__ == "__main__":
    unittest.main()


class CachedMismatchTest(unittest.TestCase):
    """Which of the two changed, the cached .deb or the lock, as Debian's
    signed package lists tell."""

    PIN = Pin("amd64", "trixie", "musl-dev", "1.2.5-3.1~deb13u1", "11" * 32)

    def mismatch(self, listed):
        cache = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, cache)
        with mock.patch.object(sysroot, "signed_sha256", return_value=listed) as signed:
            message = sysroot.cached_mismatch(cache, "/c/musl.deb", self.PIN, "22" * 32)
        signed.assert_called_once_with(cache, self.PIN)
        return message

    def test_blames_the_lock_when_the_cached_deb_is_debians(self):
        self.assertIn("the pin of musl-dev_1.2.5-3.1~deb13u1_amd64.deb in packaging/sysroot.lock was changed",
                      self.mismatch("22" * 32))

    def test_blames_the_cached_deb_when_the_lock_is_debians(self):
        message = self.mismatch("11" * 32)
        self.assertIn("has changed since it was fetched", message)
        self.assertIn("remove it to fetch it again", message)

    def test_says_only_that_they_differ_where_nothing_tells(self):
        for listed in (None, "44" * 32):
            self.assertIn("no longer matches the lock", self.mismatch(listed))

    def test_no_lists_no_sum(self):
        cache = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, cache)
        self.assertIsNone(sysroot.signed_sha256(cache, self.PIN))
