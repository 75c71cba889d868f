"""SHA256SUMS: written sorted in sha256sum's format, and read only where
each name is a plain file name, as the names become paths."""

import unittest

from releasing import sums
from releasing.messages import Failure

SUM = "ab" * 32


class ParseTest(unittest.TestCase):
    def test_reads_both_of_sha256sums_modes_and_a_last_line_without_its_end(self):
        self.assertEqual(sums.parse(f"{SUM}  codepages-1.0.0.tar.gz\n{SUM} *codepages_1.0.0_amd64.deb"),
                         [(SUM, "codepages-1.0.0.tar.gz"), (SUM, "codepages_1.0.0_amd64.deb")])

    def test_refuses_names_that_are_not_plain_file_names(self):
        for name in ("../codepages-1.0.0.tar.gz", "/etc/passwd", "a b", ".hidden", "dir/file",
                     "-rf", "name\r"):
            with self.subTest(name=name), self.assertRaisesRegex(Failure, "line 2, is not"):
                sums.parse(f"{SUM}  good.zip\n{SUM}  {name}\n")

    def test_refuses_what_is_not_a_sha256(self):
        for line in ("ab  short.zip", f"{SUM.upper()}  upper.zip", f"{SUM} one-space.zip", "", f"{SUM}"):
            with self.subTest(line=line), self.assertRaises(Failure):
                sums.parse(line + "\n")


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
