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
        sysroot=[SysrootDeb("linux-libc-dev", "arm64", "5.10.223-1", "bullseye", SHA),
                 SysrootDeb("musl-dev", "amd64", "1.2.5-3.1~deb13u1", "trixie", SHA),
                 SysrootDeb("libc6", "amd64", "2.31-13+deb11u11", "bullseye", SHA)])


class FormatTest(unittest.TestCase):
    def test_fields_in_order_and_lists_sorted_in_c_order(self):
        self.assertEqual(record.format_record(sample()), f"""\
Format: 1.0
Source: codepages
Version: 1.2.3
Git-Commit: c0ffee
Source-Date-Epoch: 1700000000
Build-Architecture: amd64
Installed-Build-Depends:
 cmake-data (= 3.25.1-1),
 libc6 (= 2.36-9+deb12u1),
 libc6:arm64 (= 2.36-9),
 libc6:armhf (= 2.36-9),
 zlib1g (= 1:1.2.13)
Sysroot-Packages:
 libc6:amd64 (= 2.31-13+deb11u11) bullseye {SHA}
 linux-libc-dev:arm64 (= 5.10.223-1) bullseye {SHA}
 musl-dev:amd64 (= 1.2.5-3.1~deb13u1) trixie {SHA}
""")

    def test_no_commit_and_no_sysroot_leave_their_fields_out(self):
        bare = Record(version="1", source_date_epoch="2", build_architecture="arm64",
                      installed=[record.machine_package("gzip", "arm64", "1.12-1", "arm64")])
        text = record.format_record(bare)
        self.assertNotIn("Git-Commit", text)
        self.assertNotIn("Sysroot", text)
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

    def test_reads_the_sysroot_packages_of_a_record_that_names_no_suite(self):
        text = record.format_record(sample()).replace(" bullseye ", " ").replace(" trixie ", " ")
        read = record.parse_record(text, "codepages-1.2.3.buildinfo")
        self.assertIn(SysrootDeb("musl-dev", "amd64", "1.2.5-3.1~deb13u1", "", SHA), read.sysroot)
        self.assertEqual(len(read.sysroot), 3)

    def test_refuses_what_a_check_cannot_use(self):
        good = record.format_record(sample())
        for broken in (good.replace("Source-Date-Epoch: 1700000000", "Source-Date-Epoch: soon"),
                       good.replace("Version: 1.2.3\n", ""),
                       good.replace(" zlib1g (= 1:1.2.13)", " zlib1g 1.2.13"),
                       good.replace(f"(= 5.10.223-1) bullseye {SHA}", "(= 5.10.223-1) bullseye not-a-sum"),
                       good.replace("(= 5.10.223-1) bullseye", "(= 5.10.223-1) bull/seye")):
            with self.subTest(broken=broken), self.assertRaises(Failure):
                record.parse_record(broken, "codepages-1.2.3.buildinfo")


if __name__ == "__main__":
    unittest.main()
