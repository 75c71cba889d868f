"""What the repository reads of the packages it publishes: which files of
a release it takes, and what an RPM's signature says."""

import unittest

from releasing import repository


class ReleaseNamesTest(unittest.TestCase):
    def test_the_packages_of_the_release_s_version_alone(self):
        deb, source, rpm = repository.release_names("1.0.1")
        self.assertEqual(deb.fullmatch("codepages_1.0.1_arm64.deb").group(1), "arm64")
        self.assertEqual(rpm.fullmatch("codepages-1.0.1-1.src.rpm").group(1), "src")
        for name in ("codepages_1.0.1-1.dsc", "codepages_1.0.1.orig.tar.gz", "codepages_1.0.1.orig.tar.gz.asc",
                     "codepages_1.0.1-1.debian.tar.xz"):
            self.assertTrue(source.fullmatch(name), name)
        for name in ("codepages_1.0.0_arm64.deb", "codepages_1.0.1_arm64.deb.asc", "codepages-archive-keyring_1_all.deb",
                     "codepages-1.0.1-2.x86_64.rpm", "codepages-release-1-1.noarch.rpm", "codepages_1.0.1-1.dsc.asc",
                     "codepages-1.0.1.tar.gz", "codepages_1x0x1-1.dsc"):
            self.assertFalse(deb.fullmatch(name) or rpm.fullmatch(name) or source.fullmatch(name), name)


def signature_packet(created, fingerprint, old_format=False):
    """A version 4 OpenPGP signature packet, made by the key of
    fingerprint at created, as far as the repository reads one."""
    hashed = (bytes([5, 2]) + created.to_bytes(4, "big")
              + bytes([22, 33, 4]) + bytes.fromhex(fingerprint))
    unhashed = bytes([9, 16]) + bytes.fromhex(fingerprint)[-8:]
    body = (bytes([4, 0x00, 22, 10]) + len(hashed).to_bytes(2, "big") + hashed
            + len(unhashed).to_bytes(2, "big") + unhashed + b"\xab\xcd" + bytes(64))
    if old_format:
        return bytes([0x89]) + len(body).to_bytes(2, "big") + body
    if len(body) < 192:
        return bytes([0xC2, len(body)]) + body
    return bytes([0xC2, 192 + ((len(body) - 192) >> 8), (len(body) - 192) & 0xFF]) + body


def rpm_with(entries, rest=b"\x8e\xad\xe8\x01 the header and the payload"):
    """An RPM's bytes: a lead, a signature header of entries, {tag: value},
    padded to 8 bytes, and the rest."""
    index, store = b"", b""
    for tag, value in entries.items():
        index += tag.to_bytes(4, "big") + (7).to_bytes(4, "big") + len(store).to_bytes(4, "big") \
            + len(value).to_bytes(4, "big")
        store += value
    header = repository.HEADER_MAGIC + len(entries).to_bytes(4, "big") + len(store).to_bytes(4, "big") + index + store
    return bytes(repository.RPM_LEAD) + header + bytes(-len(header) % 8) + rest


FPR = "8AD92DB1B1A57F8612018992788706F67D964176"


class RpmSignatureTest(unittest.TestCase):
    def test_when_and_by_which_key_from_either_tag_and_either_packet_format(self):
        for tag in repository.SIGNATURE_TAGS:
            for old in (False, True):
                with self.subTest(tag=tag, old=old):
                    data = rpm_with({1000: b"1234", tag: signature_packet(1797400000, FPR, old)})
                    self.assertEqual(repository.rpm_signature(data), (1797400000, FPR))

    def test_a_long_packet_s_two_byte_length(self):
        packet = signature_packet(1797400000, FPR)
        long = packet[:1] + bytes([192 + ((len(packet) - 2 + 100 - 192) >> 8), (len(packet) - 2 + 100 - 192) & 0xFF]) \
            + packet[2:] + bytes(100)
        self.assertEqual(repository.rpm_signature(rpm_with({267: long})), (1797400000, FPR))

    def test_a_package_without_a_signature_has_none(self):
        self.assertIsNone(repository.rpm_signature(rpm_with({1000: b"1234", 1004: b"digest"})))


class SignedPartTest(unittest.TestCase):
    def test_what_follows_the_signature_header_whatever_it_holds(self):
        rest = b"\x8e\xad\xe8\x01 the header and the payload"
        unsigned = rpm_with({1000: b"1234", 1004: b"digests"}, rest)
        signed = rpm_with({1000: b"1234", 1004: b"digests", 267: signature_packet(1797400000, FPR)}, rest)
        self.assertEqual(repository.signed_part(unsigned), rest)
        self.assertEqual(repository.signed_part(signed), rest)
        self.assertNotEqual(repository.signed_part(rpm_with({1004: b"digests"}, rest + b"!")), rest)

    def test_what_is_no_rpm_is_refused(self):
        with self.assertRaises(repository.Failure):
            repository.signed_part(bytes(200))


if __name__ == "__main__":
    unittest.main()
