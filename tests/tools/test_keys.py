"""The signing key's policy, from what gpg lists of a key."""

import base64
import unittest

from releasing import keys

NOW = 1797400000
PRIMARY = "788706F67D964176"
# An Ed25519 key that certifies, with an Ed25519 subkey that signs, as
# gpg --with-colons --fixed-list-mode --list-keys lists it.
COLONS = f"""\
pub:u:255:22:{PRIMARY}:1797381124:1828917124::u:::cSC:::::ed25519:::0:
fpr:::::::::8AD92DB1B1A57F8612018992{PRIMARY}:
uid:u::::1797381124::41233B9811F60D7BDBB1F8542DA188D1F13114A4::D <d@x.invalid>::::::::::0:
sub:u:255:22:0A06C20C719D9BFB:1797381124:1812933124:::::s:::::ed25519::
fpr:::::::::0D21C4E3154E78016770EE0F0A06C20C719D9BFB:
"""
# The same key, exported, as gpg --list-packets lists it: its
# certification of the user ID, the subkey's binding, and within that the
# subkey's signature back; and a third party's signature on the user ID.
PACKETS = f"""\
# off=0 ctb=98 tag=6 hlen=2 plen=51
:public key packet:
\tversion 4, algo 22, created 1797381124, expires 0
\tkeyid: {PRIMARY}
:user ID packet: "D <d@x.invalid>"
:signature packet: algo 22, keyid {PRIMARY}
\tversion 4, created 1797381124, md5len 0, sigclass 0x13
\tdigest algo 8, begin of digest 60 53
\thashed subpkt 9 len 4 (key expires after 1y0d0h0m)
:signature packet: algo 1, keyid 1111222233334444
\tversion 4, created 1797381200, md5len 0, sigclass 0x10
\tdigest algo 2, begin of digest 11 22
:public sub key packet:
\tversion 4, algo 22, created 1797381124, expires 0
\tkeyid: 0A06C20C719D9BFB
:signature packet: algo 22, keyid {PRIMARY}
\tversion 4, created 1797381124, md5len 0, sigclass 0x18
\tdigest algo 10, begin of digest c1 e9
\tsubpkt 32 len 117 (signature: v4, class 0x19, algo 22, digest algo 8)
"""


def shortfalls(colons=COLONS, packets=PACKETS, now=NOW, lifetime=0):
    found = keys.parse_keys(colons)
    return keys.shortfalls(found, keys.parse_signatures(packets, found[0].key_id), now, lifetime)


class ShortfallsTest(unittest.TestCase):
    def test_an_ed25519_key_that_expires_over_sha_256_and_stronger_meets_the_policy(self):
        self.assertEqual(shortfalls(), [])

    def test_an_rsa_key_of_3072_bits_meets_it(self):
        rsa = COLONS.replace("pub:u:255:22:", "pub:u:3072:1:").replace("cSC:::::ed25519:::0:", "cSC:::::::0:")
        self.assertEqual(shortfalls(rsa), [])

    def test_each_way_to_fall_short_is_named(self):
        # what is changed | what the policy says of it
        cases = [
            (COLONS.replace("pub:u:255:22:", "pub:u:2048:1:"), PACKETS,
             "the primary key is RSA of 2048 bits, fewer than 3072"),
            (COLONS.replace("pub:u:255:22:", "pub:u:2048:17:").replace("ed25519:::0:", ":::0:", 1), PACKETS,
             "the primary key is DSA, neither Ed25519 nor RSA"),
            (COLONS.replace("sub:u:255:22:", "sub:u:256:19:").replace("ed25519::\n", "nistp256::\n"), PACKETS,
             "subkey 0A06C20C719D9BFB is ECDSA nistp256, neither Ed25519 nor RSA"),
            (COLONS.replace(":1797381124:1828917124:", ":1797381124::"), PACKETS, "the key never expires"),
            (COLONS, PACKETS.replace("digest algo 8, begin", "digest algo 2, begin"),
             "a signature of class 0x13 is over SHA-1"),
            (COLONS, PACKETS.replace("class 0x19, algo 22, digest algo 8", "class 0x19, algo 22, digest algo 2"),
             "a signature of class 0x19 is over SHA-1"),
            (COLONS, PACKETS.replace("version 4, created 1797381124, md5len 0, sigclass 0x18",
                                     "version 3, created 1797381124, md5len 0, sigclass 0x18"),
             "a signature of class 0x18 is of version 3"),
        ]
        for colons, packets, said in cases:
            with self.subTest(said=said):
                self.assertIn(said, shortfalls(colons, packets))

    def test_with_a_lifetime_a_key_or_signing_subkey_that_expires_within_it_is_refused(self):
        year = 365 * 86400
        # The primary key expires at 1828917124, the signing subkey at 1812933124.
        self.assertEqual(shortfalls(now=1812933124 - year - 1, lifetime=year), [])
        self.assertIn("signing subkey 0A06C20C719D9BFB expires on 2027-06-14, within 365 days",
                      shortfalls(now=1812933124 - year, lifetime=year))
        self.assertIn("the key expires on 2027-12-16, within 365 days",
                      shortfalls(now=1828917124 - year, lifetime=year))
        # Without a lifetime, as long as it has not expired.
        self.assertEqual(shortfalls(now=1812933124 - 1), [])

    def test_with_a_lifetime_an_expired_or_revoked_signing_subkey_is_passed_over(self):
        # As no verifier uses it, however soon it would have expired.
        year = 365 * 86400
        for validity in ("r", "e"):
            passed = COLONS.replace("sub:u:255:22:", f"sub:{validity}:255:22:")
            self.assertEqual(shortfalls(passed, now=1812933124 - year, lifetime=year), [], validity)

    def test_a_key_that_has_expired_or_is_revoked_is_refused(self):
        self.assertIn("the key has expired", shortfalls(now=1828917124))
        self.assertIn("the key is revoked", shortfalls(COLONS.replace("pub:u:", "pub:r:")))

    def test_what_no_verifier_reads_is_not_held_to_it(self):
        # A third party's SHA-1 signature is in PACKETS already; a revoked
        # or expired subkey of a weak algorithm is passed over too.
        for validity in ("r", "e"):
            weak = COLONS.replace("sub:u:255:22:", f"sub:{validity}:1024:17:")
            self.assertEqual(shortfalls(weak), [], validity)

    def test_signatures_are_read_with_their_version_class_hash_and_time(self):
        self.assertEqual(keys.parse_signatures(PACKETS, PRIMARY), [
            keys.Signature(PRIMARY, 4, 0x13, 8, 1797381124),
            keys.Signature("1111222233334444", 4, 0x10, 2, 1797381200),
            keys.Signature(PRIMARY, 4, 0x18, 10, 1797381124),
            keys.Signature(PRIMARY, 4, 0x19, 8),
        ])


class PrimaryFingerprintsTest(unittest.TestCase):
    def test_each_primary_key_s_not_its_subkeys(self):
        other = COLONS.replace("8AD92DB1B1A57F8612018992", "1111222233334444AAAABBBB").replace(PRIMARY, "5555666677778888")
        self.assertEqual(keys.primary_fingerprints(COLONS + other),
                         [f"8AD92DB1B1A57F8612018992{PRIMARY}", "1111222233334444AAAABBBB5555666677778888"])


class SigningTimeTest(unittest.TestCase):
    def test_when_the_key_took_its_present_form_from_its_keys_and_own_signatures(self):
        found = keys.parse_keys(COLONS)
        own = [signature for signature in keys.parse_signatures(PACKETS, PRIMARY) if signature.issuer == PRIMARY]
        self.assertEqual(keys.bound_since(found, own), 1797381124)
        # A renewal: a newer self-signature of the user ID.
        renewed = PACKETS.replace("version 4, created 1797381124, md5len 0, sigclass 0x13",
                                  "version 4, created 1797390000, md5len 0, sigclass 0x13")
        own = [signature for signature in keys.parse_signatures(renewed, PRIMARY) if signature.issuer == PRIMARY]
        self.assertEqual(keys.bound_since(found, own), 1797390000)

    def test_a_signature_is_dated_at_the_release_or_the_binding_whichever_is_later(self):
        self.assertEqual(keys.signature_time(1797300000, 1797200000, NOW), 1797300000)
        self.assertEqual(keys.signature_time(1797300000, 1797390000, NOW), 1797390000)

    def test_a_time_in_the_future_beyond_the_leeway_is_refused(self):
        self.assertEqual(keys.signature_time(NOW + keys.CLOCK_LEEWAY, 0, NOW), NOW + keys.CLOCK_LEEWAY)
        with self.assertRaisesRegex(keys.Failure, "the release is dated .* after the present time"):
            keys.signature_time(NOW + keys.CLOCK_LEEWAY + 1, 0, NOW)
        with self.assertRaisesRegex(keys.Failure, "the key was last bound at .* after the present time"):
            keys.signature_time(0, NOW + keys.CLOCK_LEEWAY + 1, NOW)


class DearmouredTest(unittest.TestCase):
    def test_the_packets_between_the_headers_and_the_checksum(self):
        data = bytes(range(256)) * 3
        body = base64.b64encode(data).decode()
        armoured = ("-----BEGIN PGP PUBLIC KEY BLOCK-----\nComment: a header\n\n"
                    + "\n".join(body[i:i + 64] for i in range(0, len(body), 64))
                    + "\n=abcd\n-----END PGP PUBLIC KEY BLOCK-----\n").encode()
        self.assertEqual(keys.dearmoured(armoured), data)

    def test_what_is_not_armoured_is_refused(self):
        with self.assertRaises(keys.Failure):
            keys.dearmoured(b"no armour at all")


if __name__ == "__main__":
    unittest.main()
