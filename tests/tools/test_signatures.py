"""Reading gpg's status lines into what the check says of a signature."""

import unittest

from releasing import signatures
from releasing.signatures import Verdict

FPR = "8953F4CBC9E1964D41ECBF5E11F5D1527D8F9389"
KEYID = FPR[-16:]
USER = "codepages CI, throwaway <ci@example.invalid>"
VALIDSIG = f"[GNUPG:] VALIDSIG {FPR} 2026-12-15 1797300000 0 4 0 22 10 00 {FPR}"


def status(*lines):
    return "\n".join(["[GNUPG:] NEWSIG", f"[GNUPG:] KEY_CONSIDERED {FPR} 0", *lines]) + "\n"


class ReadStatusTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("GOODSIG", status(f"[GNUPG:] GOODSIG {KEYID} {USER}", VALIDSIG, "[GNUPG:] TRUST_UNDEFINED 0 pgp"),
             Verdict("good", FPR, USER)),
            ("GOODSIG without VALIDSIG", status(f"[GNUPG:] GOODSIG {KEYID} {USER}"),
             Verdict("good", KEYID, USER)),
            ("EXPKEYSIG", status(f"[GNUPG:] KEYEXPIRED 1797300000", f"[GNUPG:] EXPKEYSIG {KEYID} {USER}", VALIDSIG),
             Verdict("good", FPR, USER, expired=True)),
            ("BADSIG", status(f"[GNUPG:] BADSIG {KEYID} {USER}"), Verdict("bad")),
            ("REVKEYSIG", status(f"[GNUPG:] REVKEYSIG {KEYID} {USER}", VALIDSIG),
             Verdict("revoked", KEYID, USER)),
            ("NO_PUBKEY", status(f"[GNUPG:] ERRSIG {KEYID} 22 10 00 1797300000 9 {FPR}",
                                 f"[GNUPG:] NO_PUBKEY {KEYID}"), Verdict("no key", KEYID)),
            ("nothing", "[GNUPG:] NODATA 1\n", Verdict("unknown")),
            ("not status lines", "gpg: BADSIG somewhere in a message\n", Verdict("unknown")),
        ]
        for name, text, verdict in cases:
            with self.subTest(name):
                self.assertEqual(signatures.read_status(text), verdict)

    def test_a_bad_signature_counts_before_a_good_one(self):
        text = status(f"[GNUPG:] GOODSIG {KEYID} {USER}", VALIDSIG, "[GNUPG:] NEWSIG",
                      f"[GNUPG:] BADSIG {KEYID} {USER}")
        self.assertEqual(signatures.read_status(text).kind, "bad")


if __name__ == "__main__":
    unittest.main()
