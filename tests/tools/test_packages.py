"""What the record names of the sources of the machine's packages."""

import unittest

from releasing import packages, record


class SourcesOfAnotherNameTest(unittest.TestCase):
    def test_only_packages_whose_source_has_another_name_by_the_records_name_for_them(self):
        installed = {f"{name}:{arch}": record.machine_package(name, arch, "1", "amd64")
                     for name, arch in (("cmake-data", "all"), ("cmake", "amd64"), ("libc6", "arm64"),
                                        ("libc6", "amd64"), ("gzip", "amd64"))}
        sources = {"cmake-data:all": "cmake", "cmake:amd64": "cmake", "libc6:arm64": "glibc",
                   "libc6:amd64": "glibc", "gzip:amd64": "gzip", "absent:amd64": "other"}
        self.assertEqual(packages.sources_of_another_name(installed, sources),
                         {"cmake-data": "cmake", "libc6:arm64": "glibc", "libc6": "glibc"})


if __name__ == "__main__":
    unittest.main()
