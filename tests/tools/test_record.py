"""The record of a build: written in a fixed order with sorted lists, the
architecture named only where it is not the build machine's, and read back
as written."""

import unittest

from releasing import record
from releasing.messages import Failure
from releasing.record import Package, Record, SysrootDeb

SHA = "0123456789abcdef" * 4


def sample():
    return Record(
        version="1.2.3", source_date_epoch="1700000000", build_architecture="amd64",
        commit="c0ffee",
        installed=[
            record.machine_package("zlib1g", "amd64", "1:1.2.13", "amd64"),
            record.machine_package("libc6", "arm64", "2.36-9", "amd64"),
            record.machine_package("cmake-data", "all", "3.25.1-1", "amd64"),
            record.machine_package("libc6", "amd64", "2.36-9+deb12u1", "amd64"),
            record.machine_package("libc6", "armhf", "2.36-9", "amd64"),
        ],
        sysroot=[SysrootDeb("linux-libc-dev", "arm64", "5.10.223-1", "bullseye", SHA, "linux"),
                 SysrootDeb("musl-dev", "amd64", "1.2.5-3.1~deb13u1", "trixie", SHA, "musl"),
                 SysrootDeb("libc6", "amd64", "2.31-13+deb11u11", "bullseye", SHA, "glibc")],
        distro="debian-12", sources={"libc6:arm64": "glibc", "libc6": "glibc", "libc6:armhf": "glibc"})


class FormatTest(unittest.TestCase):
    def test_fields_in_order_and_lists_sorted_in_c_order(self):
        self.assertEqual(record.format_record(sample()), f"""\
Format: 1.0
Source: codepages
Version: 1.2.3
Git-Commit: c0ffee
Source-Date-Epoch: 1700000000
Build-Architecture: amd64
Build-Distro: debian-12
Installed-Build-Depends:
 cmake-data (= 3.25.1-1),
 libc6 (= 2.36-9+deb12u1),
 libc6:arm64 (= 2.36-9),
 libc6:armhf (= 2.36-9),
 zlib1g (= 1:1.2.13)
Installed-Build-Sources:
 libc6 glibc
 libc6:arm64 glibc
 libc6:armhf glibc
Sysroot-Packages:
 libc6:amd64 (= 2.31-13+deb11u11) bullseye {SHA} glibc
 linux-libc-dev:arm64 (= 5.10.223-1) bullseye {SHA} linux
 musl-dev:amd64 (= 1.2.5-3.1~deb13u1) trixie {SHA} musl
""")

    def test_no_commit_and_no_sysroot_leave_their_fields_out(self):
        bare = Record(version="1", source_date_epoch="2", build_architecture="arm64",
                      installed=[record.machine_package("gzip", "arm64", "1.12-1", "arm64")])
        text = record.format_record(bare)
        self.assertNotIn("Git-Commit", text)
        self.assertNotIn("Sysroot", text)
        self.assertNotIn("Build-Distro", text)
        self.assertNotIn("Installed-Build-Sources", text)
        self.assertTrue(text.endswith("Installed-Build-Depends:\n gzip (= 1.12-1)\n"))


class ParseTest(unittest.TestCase):
    def test_reads_back_what_was_written(self):
        written = sample()
        read = record.parse_record(record.format_record(written), "codepages-1.2.3.buildinfo")
        self.assertEqual(read.version, "1.2.3")
        self.assertEqual(read.source_date_epoch, "1700000000")
        self.assertEqual(read.commit, "c0ffee")
        self.assertEqual(sorted(read.installed), sorted(written.installed))
        self.assertIn(Package("libc6", "2.36-9", "arm64"), read.installed)
        self.assertIn(Package("libc6", "2.36-9+deb12u1", ""), read.installed)
        self.assertEqual(sorted(read.sysroot), sorted(written.sysroot))

    def test_reads_the_release_and_the_sources_back(self):
        text = record.format_record(sample())
        self.assertIn("\nBuild-Distro: debian-12\n", text)
        self.assertIn("\nInstalled-Build-Sources:\n libc6 glibc\n libc6:arm64 glibc\n libc6:armhf glibc\n", text)
        self.assertIn(f" musl-dev:amd64 (= 1.2.5-3.1~deb13u1) trixie {SHA} musl\n", text)
        read = record.parse_record(text, "codepages-1.2.3.buildinfo")
        self.assertEqual(read.distro, "debian-12")
        self.assertEqual(read.sources, sample().sources)
        self.assertIn(SysrootDeb("linux-libc-dev", "arm64", "5.10.223-1", "bullseye", SHA, "linux"), read.sysroot)

    def test_reads_a_record_made_before_the_release_and_the_sources_were_recorded(self):
        older = sample()
        older.distro, older.sources = "", {}
        text = record.format_record(older).replace(f"{SHA} musl", SHA).replace(f"{SHA} glibc", SHA).replace(f"{SHA} linux", SHA)
        self.assertNotIn("Build-Distro", text)
        self.assertNotIn("Installed-Build-Sources", text)
        read = record.parse_record(text, "codepages-1.2.3.buildinfo")
        self.assertEqual((read.distro, read.sources), ("", {}))
        self.assertIn(SysrootDeb("musl-dev", "amd64", "1.2.5-3.1~deb13u1", "trixie", SHA, ""), read.sysroot)

    def test_reads_the_sysroot_packages_of_a_record_that_names_no_suite(self):
        text = record.format_record(sample()).replace(" bullseye ", " ").replace(" trixie ", " ")
        text = text.replace(f"{SHA} musl", SHA).replace(f"{SHA} glibc", SHA).replace(f"{SHA} linux", SHA)
        read = record.parse_record(text, "codepages-1.2.3.buildinfo")
        self.assertIn(SysrootDeb("musl-dev", "amd64", "1.2.5-3.1~deb13u1", "", SHA), read.sysroot)
        self.assertEqual(len(read.sysroot), 3)

    def test_refuses_what_a_check_cannot_use(self):
        good = record.format_record(sample())
        for broken in (good.replace("Source-Date-Epoch: 1700000000", "Source-Date-Epoch: soon"),
                       good.replace("Version: 1.2.3\n", ""),
                       good.replace(" zlib1g (= 1:1.2.13)", " zlib1g 1.2.13"),
                       good.replace(f"(= 5.10.223-1) bullseye {SHA}", "(= 5.10.223-1) bullseye not-a-sum"),
                       good.replace("(= 5.10.223-1) bullseye", "(= 5.10.223-1) bull/seye"),
                       good.replace(f"{SHA} musl", f"{SHA} mu sl"),
                       good.replace(" libc6:arm64 glibc", " libc6:arm64 glibc extra"),
                       good.replace("Build-Distro: debian-12", "Build-Distro: debian 12")):
            with self.subTest(broken=broken), self.assertRaises(Failure):
                record.parse_record(broken, "codepages-1.2.3.buildinfo")


if __name__ == "__main__":
    unittest.main()
