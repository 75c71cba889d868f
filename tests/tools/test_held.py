"""The program that each package holds, read from the package as it is
installed: the member that each format puts it at, and no other."""

import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

from releasing import held
from releasing.messages import Failure

PROGRAM = b"\x7fELF the program"


def tar_gz(path, members):
    with tarfile.open(path, "w:gz") as archive:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))


class HeldTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def test_a_tarball_and_a_zip_hold_the_program_in_their_one_folder(self):
        tar_gz(self.path("codepages-1.2.3-linux-x86_64.tar.gz"), {
            "codepages-1.2.3-linux-x86_64/share/doc/codepages/README.md": b"readme",
            "codepages-1.2.3-linux-x86_64/bin/codepages": PROGRAM})
        with zipfile.ZipFile(self.path("codepages-1.2.3-win64.zip"), "w") as archive:
            archive.writestr("codepages-1.2.3-win64/README.md", b"readme")
            archive.writestr("codepages-1.2.3-win64/codepages.exe", PROGRAM)
        for name in ("codepages-1.2.3-linux-x86_64.tar.gz", "codepages-1.2.3-win64.zip"):
            with self.subTest(name=name):
                self.assertEqual(held.program_bytes(self.path(name), "1.2.3"), PROGRAM)

    def test_the_rpms_payload_is_read_as_cpio_would(self):
        if not shutil.which("cpio"):
            self.skipTest("cpio is not installed")
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "usr/bin"))
        os.makedirs(os.path.join(tree, "usr/share/man"))
        for name, data in (("usr/share/man/codepages.1", b"odd length"), ("usr/bin/codepages", PROGRAM)):
            with open(os.path.join(tree, name), "wb") as file:
                file.write(data)
        listing = b"./usr\n./usr/share\n./usr/share/man\n./usr/share/man/codepages.1\n./usr/bin\n./usr/bin/codepages\n"
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input=listing, cwd=tree,
                                 stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(held._from_cpio(archive, "./usr/bin/codepages"), PROGRAM)
        self.assertIsNone(held._from_cpio(archive, "./usr/bin/other"))

    def test_a_deb_holds_it_in_usr_bin(self):
        if not shutil.which("dpkg-deb"):
            self.skipTest("dpkg-deb is not installed")
        root = self.path("root")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr/bin"))
        with open(os.path.join(root, "DEBIAN/control"), "w", encoding="utf-8") as file:
            file.write("Package: codepages\nVersion: 1.2.3\nArchitecture: amd64\n"
                       "Maintainer: test <test@example.invalid>\nDescription: test\n")
        with open(os.path.join(root, "usr/bin/codepages"), "wb") as file:
            file.write(PROGRAM)
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, self.path("codepages_1.2.3_amd64.deb")],
                       stdout=subprocess.DEVNULL, check=True)
        self.assertEqual(held.program_bytes(self.path("codepages_1.2.3_amd64.deb"), "1.2.3"), PROGRAM)

    def test_a_package_without_the_program_where_its_format_puts_it_is_refused(self):
        # The program elsewhere in the tarball, and a folder at its name.
        tar_gz(self.path("codepages-1.2.3-linux-x86_64.tar.gz"), {"codepages": PROGRAM})
        with tarfile.open(self.path("codepages-1.2.3-linux-aarch64.tar.gz"), "w:gz") as archive:
            folder = tarfile.TarInfo("codepages-1.2.3-linux-aarch64/bin/codepages")
            folder.type = tarfile.DIRTYPE
            archive.addfile(folder)
        for name in ("codepages-1.2.3-linux-x86_64.tar.gz", "codepages-1.2.3-linux-aarch64.tar.gz"):
            with self.subTest(name=name), self.assertRaisesRegex(Failure, name):
                held.program_sha256s(self.folder, [name], "1.2.3")
        # A link at the program's place, to a member that holds one, is not
        # followed; a .zip without the program is refused as a tarball is.
        with tarfile.open(self.path("codepages-1.2.3-linux-armhf.tar.gz"), "w:gz") as archive:
            elsewhere = tarfile.TarInfo("codepages-1.2.3-linux-armhf/share/codepages")
            elsewhere.size = len(PROGRAM)
            archive.addfile(elsewhere, io.BytesIO(PROGRAM))
            link = tarfile.TarInfo("codepages-1.2.3-linux-armhf/bin/codepages")
            link.type = tarfile.SYMTYPE
            link.linkname = "../share/codepages"
            archive.addfile(link)
        with zipfile.ZipFile(self.path("codepages-1.2.3-win32.zip"), "w") as archive:
            archive.writestr("codepages-1.2.3-win32/README.md", b"readme")
            archive.writestr("codepages.exe", PROGRAM)
        for name in ("codepages-1.2.3-linux-armhf.tar.gz", "codepages-1.2.3-win32.zip"):
            with self.subTest(name=name), self.assertRaisesRegex(Failure, name):
                held.program_sha256s(self.folder, [name], "1.2.3")
        # The source tarball holds no program.
        tar_gz(self.path("codepages-1.2.3.tar.gz"), {"codepages-1.2.3/README.md": b"readme"})
        self.assertIsNone(held.program_bytes(self.path("codepages-1.2.3.tar.gz"), "1.2.3"))


if __name__ == "__main__":
    unittest.main()
