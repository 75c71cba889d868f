"""apt's indices of the repository, as they are written from the packages."""

import hashlib
import unittest

from releasing import repository

CONTROL = """\
Architecture: amd64
Depends: libc6 (>= 2.17)
Description: Print the system's ANSI and OEM code pages
 codepages prints the ANSI and OEM code pages the system is set to.
 .
 A second paragraph.
Maintainer: codepages maintainers <m@example.invalid>
Package: codepages
Version: 1.0.0
"""
DSC = """\
Format: 3.0 (quilt)
Source: codepages
Binary: codepages
Architecture: any
Version: 1.0.0-1
Package-List:
 codepages deb utils optional arch=any
Checksums-Sha1:
 da39a3ee5e6b4b0d3255bfef95601890afd80709 3 codepages_1.0.0.orig.tar.gz
Checksums-Sha256:
 aaaa 3 codepages_1.0.0.orig.tar.gz
Files:
 bbbb 3 codepages_1.0.0.orig.tar.gz
"""


class IndicesTest(unittest.TestCase):
    def test_a_package_is_listed_with_its_fields_package_first_and_where_it_is(self):
        data = b"the .deb"
        self.assertEqual(repository.packages_stanza(CONTROL, "pool/main/c/codepages/x.deb", data), f"""\
Package: codepages
Architecture: amd64
Depends: libc6 (>= 2.17)
Description: Print the system's ANSI and OEM code pages
 codepages prints the ANSI and OEM code pages the system is set to.
 .
 A second paragraph.
Maintainer: codepages maintainers <m@example.invalid>
Version: 1.0.0
Filename: pool/main/c/codepages/x.deb
Size: 8
MD5sum: {hashlib.md5(data).hexdigest()}
SHA256: {hashlib.sha256(data).hexdigest()}
""")

    def test_a_source_package_is_listed_with_its_dsc_among_its_files_and_no_sha_1(self):
        data = DSC.encode()
        md5, sha256 = hashlib.md5(data).hexdigest(), hashlib.sha256(data).hexdigest()
        self.assertEqual(repository.sources_stanza(DSC, "pool/main/c/codepages", "codepages_1.0.0-1.dsc", data), f"""\
Package: codepages
Format: 3.0 (quilt)
Binary: codepages
Architecture: any
Version: 1.0.0-1
Package-List:
 codepages deb utils optional arch=any
Checksums-Sha256:
 aaaa 3 codepages_1.0.0.orig.tar.gz
 {sha256} {len(data)} codepages_1.0.0-1.dsc
Files:
 bbbb 3 codepages_1.0.0.orig.tar.gz
 {md5} {len(data)} codepages_1.0.0-1.dsc
Directory: pool/main/c/codepages
""")

    def test_the_release_is_dated_from_the_epoch_in_utc_and_names_each_index_by_hash(self):
        indices = [("main/binary-amd64/Packages", b"one"), ("main/source/Sources", b"three")]
        text = repository.release_text(1797378658, ["amd64"], indices)
        self.assertIn("\nDate: Tue, 15 Dec 2026 23:50:58 UTC\n", text)
        self.assertIn("\nAcquire-By-Hash: yes\n", text)
        self.assertNotIn("Valid-Until", text)
        self.assertTrue(text.endswith(f"""\
SHA256:
 {hashlib.sha256(b"one").hexdigest()}        3 main/binary-amd64/Packages
 {hashlib.sha256(b"three").hexdigest()}        5 main/source/Sources
"""), text)


class SignedPartTest(unittest.TestCase):
    @staticmethod
    def rpm(signature_entries, signature_data, rest):
        """An RPM's bytes: a lead, a signature header of so many entries and
        bytes of data, padded to 8 bytes, and the rest."""
        header = (repository.HEADER_MAGIC + signature_entries.to_bytes(4, "big")
                  + len(signature_data).to_bytes(4, "big") + bytes(16 * signature_entries) + signature_data)
        return bytes(repository.RPM_LEAD) + header + bytes(-len(header) % 8) + rest

    def test_what_follows_the_signature_header_whatever_it_holds(self):
        rest = b"\x8e\xad\xe8\x01 the header and the payload"
        unsigned = self.rpm(3, b"digests", rest)
        signed = self.rpm(5, b"digests and a signature, longer", rest)
        self.assertEqual(repository.signed_part(unsigned), rest)
        self.assertEqual(repository.signed_part(signed), rest)
        self.assertNotEqual(repository.signed_part(self.rpm(3, b"digests", rest + b"!")), rest)

    def test_what_is_no_rpm_is_refused(self):
        with self.assertRaises(repository.Failure):
            repository.signed_part(bytes(200))


if __name__ == "__main__":
    unittest.main()
