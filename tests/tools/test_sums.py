"""SHA256SUMS: written sorted in sha256sum's format, and read only where
each name is a plain name, of a file or a path below the release, as the
names become paths."""

import os
import shutil
import tempfile
import unittest

from releasing import sums
from releasing.messages import Failure

SUM = "ab" * 32


class ParseTest(unittest.TestCase):
    def test_reads_both_of_sha256sums_modes_and_a_last_line_without_its_end(self):
        self.assertEqual(sums.parse(f"{SUM}  codepages-1.0.0.tar.gz\n{SUM} *codepages_1.0.0_amd64.deb"),
                         [(SUM, "codepages-1.0.0.tar.gz"), (SUM, "codepages_1.0.0_amd64.deb")])

    def test_reads_a_path_below_the_release(self):
        self.assertEqual(sums.parse(f"{SUM}  scoop/bucket/codepages.json\n"), [(SUM, "scoop/bucket/codepages.json")])

    def test_refuses_names_that_could_lead_out_of_the_release(self):
        for name in ("../codepages-1.0.0.tar.gz", "/etc/passwd", "a b", ".hidden", "dir/../../file",
                     "dir/.hidden", "dir//file", "dir/", "./file", "-rf", "name\r", "dir/-rf"):
            with self.subTest(name=name), self.assertRaisesRegex(Failure, "line 2, is not"):
                sums.parse(f"{SUM}  good.zip\n{SUM}  {name}\n")

    def test_refuses_what_is_not_a_sha256(self):
        for line in ("ab  short.zip", f"{SUM.upper()}  upper.zip", f"{SUM} one-space.zip", "", f"{SUM}"):
            with self.subTest(line=line), self.assertRaises(Failure):
                sums.parse(line + "\n")


class OfFolderTest(unittest.TestCase):
    def test_every_file_below_the_folder_by_its_path_with_slashes(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for path in ("a.zip", "winget/manifests/c/x.yaml", "scoop/bucket/codepages.json"):
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "w", encoding="utf-8") as file:
                file.write(path)
        self.assertEqual(sorted(sums.of_folder(folder)), ["a.zip", "scoop/bucket/codepages.json",
                                                          "winget/manifests/c/x.yaml"])


class FormatTest(unittest.TestCase):
    def test_sorted_by_name_as_sha256sum_checks_them(self):
        text = sums.format_sums({"codepages_1.0.0_amd64.deb": "2" * 64,
                                 "codepages-1.0.0.tar.gz": "1" * 64,
                                 "codepages-1.0.0-win32.zip": "3" * 64})
        self.assertEqual(text, f"{'3' * 64}  codepages-1.0.0-win32.zip\n"
                               f"{'1' * 64}  codepages-1.0.0.tar.gz\n"
                               f"{'2' * 64}  codepages_1.0.0_amd64.deb\n")
        self.assertEqual(sums.parse(text)[0], ("3" * 64, "codepages-1.0.0-win32.zip"))


if __name__ == "__main__":
    unittest.main()
