"""Choosing among alternatives in a Depends field, the names that dpkg
knows a file by under a merged /usr, and the machine's Debian release."""

import os
import tempfile
import unittest

from releasing import dpkg

INSTALLED = {
    ("libc6", "amd64"): "2.36-9",
    ("libc6", "arm64"): "2.36-9",
    ("perl-base", "amd64"): "5.36.0-7",
    ("cmake-data", "all"): "3.25.1-1",
    ("libgcc-s1", "amd64"): "12.2.0-14",
    ("mawk", "amd64"): "1.3.4",
}


class FirstInstalledTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # groups, architecture, chosen
            ([" libc6 (>= 2.34)"], "amd64", {"libc6:amd64"}),
            ([" libc6 (>= 2.17)"], "arm64", {"libc6:arm64"}),
            (["cmake-data (= 3.25.1-1)"], "amd64", {"cmake-data:all"}),
            (["gawk | mawk | original-awk"], "amd64", {"mawk:amd64"}),
            (["libgcc-s1 (>= 3.0) | libgcc1"], "amd64", {"libgcc-s1:amd64"}),
            (["perl:any | perl-base:any"], "amd64", {"perl-base:amd64"}),
            (["libc6:native (>= 2.4)"], "amd64", {"libc6:amd64"}),
            (["libc6 (>= 2.4)"], "armhf", set()),
            (["not-here", " ", ""], "amd64", set()),
        ]
        for groups, arch, chosen in cases:
            with self.subTest(groups=groups, arch=arch):
                self.assertEqual(dpkg.first_installed(groups, arch, INSTALLED), chosen)

    def test_the_first_installed_alternative_wins_over_later_ones(self):
        self.assertEqual(dpkg.first_installed(["mawk | perl-base", "cmake-data | libc6"], "amd64",
                                              INSTALLED),
                         {"mawk:amd64", "cmake-data:all"})


class DpkgNameTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("/usr/bin/gzip", "/bin/gzip"),
            ("/usr/sbin/ldconfig", "/sbin/ldconfig"),
            ("/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"),
            ("/usr/lib64/ld-linux-x86-64.so.2", "/lib64/ld-linux-x86-64.so.2"),
            ("/usr/libx32/libc.so.6", "/libx32/libc.so.6"),
            ("/usr/include/stdio.h", "/usr/include/stdio.h"),
            ("/usr/libexec/gcc/cc1", "/usr/libexec/gcc/cc1"),
            ("/usr/share/cmake-3.25/Modules/CPack.cmake", "/usr/share/cmake-3.25/Modules/CPack.cmake"),
            ("/bin/sh", "/bin/sh"),
            ("/opt/usr/bin/x", "/opt/usr/bin/x"),
        ]
        for path, name in cases:
            with self.subTest(path=path):
                self.assertEqual(dpkg.dpkg_name(path), name)


class DistroTest(unittest.TestCase):
    def distro(self, text):
        with tempfile.NamedTemporaryFile("w", suffix="os-release", delete=False) as file:
            file.write(text)
        self.addCleanup(os.unlink, file.name)
        return dpkg.distro(file.name)

    def test_the_release_as_package_urls_name_it_and_none_without_a_version(self):
        self.assertEqual(self.distro('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\n'
                                     'VERSION_ID="12"\nVERSION_CODENAME=bookworm\n'), "debian-12")
        # Debian testing and unstable name no VERSION_ID.
        self.assertEqual(self.distro('PRETTY_NAME="Debian GNU/Linux forky/sid"\nID=debian\n'
                                     'VERSION_CODENAME=forky\n'), "")
        self.assertEqual(self.distro('VERSION_ID="12"\n'), "")
        self.assertEqual(dpkg.distro("/nonexistent/os-release"), "")


if __name__ == "__main__":
    unittest.main()
