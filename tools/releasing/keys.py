"""The OpenPGP key that signs the package repositories, held to the policy
of the strictest verifier that reads those signatures: Debian 13's apt,
whose sqv follows Sequoia's standard policy. It refuses DSA and short RSA
keys, SHA-1 in the signatures that bind a key together, and signatures of
version 3, and warns a year ahead of what it will refuse next. A key of
ours is Ed25519, or RSA of 3072 bits or more; every signature that binds
it (its own certification of each user ID, the binding of each subkey and
each subkey's signature back) is of version 4 or later, over SHA-256 or a
stronger hash; and it expires, so that a key that is lost is not trusted
for ever and its renewal is planned (doc/releasing.md says how).

What gpg says of the key is read from its machine-readable listings: the
colon listing for each key's algorithm, size, curve, expiry and use, and
the packet listing of the exported key for each signature's version, hash
and issuer."""

import base64
import math
import re
import subprocess
import time
from dataclasses import dataclass

from .messages import Failure, step

RSA, DSA, ECDH, EDDSA = 1, 17, 18, 22
ALGORITHM_NAMES = {RSA: "RSA", 16: "ElGamal", DSA: "DSA", ECDH: "ECDH", 19: "ECDSA", EDDSA: "EdDSA"}
# The hashes that a binding signature may use: SHA-256, SHA-384, SHA-512,
# SHA3-256 and SHA3-512, by their OpenPGP numbers.
STRONG_HASHES = {8: "SHA-256", 9: "SHA-384", 10: "SHA-512", 12: "SHA3-256", 14: "SHA3-512"}
HASH_NAMES = {1: "MD5", 2: "SHA-1", 3: "RIPEMD-160", 11: "SHA-224", **STRONG_HASHES}
MIN_RSA_BITS = 3072


@dataclass(frozen=True)
class Key:
    """A primary key or subkey, as gpg's colon listing gives it."""
    kind: str          # pub or sub
    key_id: str
    algorithm: int
    bits: int
    curve: str
    created: int
    expires: int       # 0: never
    validity: str      # r: revoked, e: expired, ...
    uses: str          # s: sign, c: certify, e: encrypt, a: authenticate


@dataclass(frozen=True)
class Signature:
    """A signature in the exported key, as gpg's packet listing gives it;
    one embedded in another (a signing subkey's signature back) among
    them, with no time of its own (0): the binding it is part of has it."""
    issuer: str
    version: int
    sig_class: int
    digest: int
    created: int = 0


def parse_keys(colons):
    """The keys of gpg --with-colons --fixed-list-mode --list-keys output."""
    keys = []
    for line in colons.splitlines():
        fields = line.split(":")
        if fields[0] not in ("pub", "sub") or len(fields) < 17:
            continue
        keys.append(Key(kind=fields[0], key_id=fields[4], algorithm=int(fields[3]),
                        bits=int(fields[2] or 0), curve=fields[16], created=int(fields[5] or 0),
                        expires=int(fields[6] or 0), validity=fields[1], uses=fields[11]))
    return keys


_PACKET = re.compile(r"^:signature packet: algo \d+, keyid ([0-9A-F]+)$")
_HEADER = re.compile(r"^\s+version (\d+), created (\d+), md5len \d+, sigclass 0x([0-9a-f]+)$")
_DIGEST = re.compile(r"^\s+digest algo (\d+), begin of digest")
_EMBEDDED = re.compile(r"\(signature: v(\d+), class 0x([0-9a-f]+), algo \d+, digest algo (\d+)\)")


def parse_signatures(packets, primary_id):
    """The signatures of gpg --list-packets output of an exported key,
    the embedded ones counted as the primary key's own."""
    signatures = []
    issuer = None
    header = None
    for line in packets.splitlines():
        found = _PACKET.match(line)
        if found:
            issuer, header = found.group(1), None
            continue
        if line.startswith(":"):
            issuer = None
            continue
        if issuer is None:
            continue
        found = _HEADER.match(line)
        if found:
            header = (int(found.group(1)), int(found.group(3), 16), int(found.group(2)))
            continue
        found = _DIGEST.match(line)
        if found and header:
            signatures.append(Signature(issuer, header[0], header[1], int(found.group(1)), header[2]))
            continue
        found = _EMBEDDED.search(line)
        if found:
            signatures.append(Signature(primary_id, int(found.group(1)), int(found.group(2), 16),
                                        int(found.group(3))))
    return signatures


def shortfalls(keys, signatures, now, lifetime=0):
    """What in keys and signatures falls short of the policy, one sentence
    each; none for a key that meets it. Revoked and expired subkeys, which
    no verifier uses, are not held to it; third parties' signatures on the
    key, which no verifier reads, neither. With lifetime, the key, and each
    subkey that signs, must not expire within that many seconds of now."""
    found = []
    primary = next((key for key in keys if key.kind == "pub"), None)
    if primary is None:
        return ["the keyring holds no such key"]
    if primary.validity == "r":
        found.append("the key is revoked")
    for key in keys:
        name = "the primary key" if key.kind == "pub" else f"subkey {key.key_id}"
        if key.kind == "sub" and key.validity in ("r", "e"):
            continue
        if key.algorithm == EDDSA and key.curve.lower() == "ed25519":
            pass
        elif key.algorithm == RSA:
            if key.bits < MIN_RSA_BITS:
                found.append(f"{name} is RSA of {key.bits} bits, fewer than {MIN_RSA_BITS}")
        elif key.algorithm == ECDH and key.curve.lower() in ("cv25519", "curve25519"):
            pass  # the encryption subkey of an Ed25519 key, which signs nothing
        else:
            algorithm = ALGORITHM_NAMES.get(key.algorithm, f"algorithm {key.algorithm}")
            found.append(f"{name} is {algorithm}{' ' + key.curve if key.curve else ''}, neither Ed25519 nor RSA")
    if not primary.expires:
        found.append("the key never expires")
    elif primary.expires <= now:
        found.append("the key has expired")
    elif lifetime:
        for key in keys:
            usable = key.kind == "pub" or (key.validity not in ("r", "e") and "s" in key.uses)
            if usable and key.expires and key.expires <= now + lifetime:
                name = "the key" if key.kind == "pub" else f"signing subkey {key.key_id}"
                day = time.strftime("%Y-%m-%d", time.gmtime(key.expires))
                found.append(f"{name} expires on {day}, within {lifetime // 86400} days")
    own = {primary.key_id}
    for signature in signatures:
        if signature.issuer not in own:
            continue
        what = f"a signature of class 0x{signature.sig_class:02x}"
        if signature.version < 4:
            found.append(f"{what} is of version {signature.version}")
        if signature.digest not in STRONG_HASHES:
            found.append(f"{what} is over {HASH_NAMES.get(signature.digest, f'hash {signature.digest}')}")
    return found


def colon_listing(key, check=True):
    """gpg's colon listing of the keys that key names, as a finished
    process; with check, a failure raises CalledProcessError."""
    return subprocess.run(["gpg", "--batch", "--with-colons", "--fixed-list-mode", "--list-keys", "--", key],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, check=check)


def exported(fingerprints, armour=False):
    """The public keys of fingerprints as gpg exports them, binary or
    armoured, minimal: each user ID with its newest self-signature alone,
    no one else's signature on it, as a verifier needs it and no more."""
    return subprocess.run(["gpg", "--batch", *(["--armor"] if armour else []), "--export-options",
                           "export-minimal", "--export", "--", *fingerprints],
                          stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout


def dearmoured(text):
    """The packets of an ASCII-armoured OpenPGP block, as gpg --dearmor
    gives them: the base64 between the headers' blank line and the
    checksum line."""
    lines = text.decode("ascii").splitlines()
    try:
        start = lines.index("") + 1
        end = next(number for number, line in enumerate(lines) if line.startswith("-----END "))
    except (ValueError, StopIteration):
        raise Failure("not an ASCII-armoured OpenPGP block") from None
    body = [line for line in lines[start:end] if not line.startswith("=")]
    return base64.b64decode("".join(body), validate=True)


def primary_fingerprints(colons):
    """The fingerprints of the primary keys in gpg's colon listing colons,
    in order: each pub line's fpr, not its subkeys'."""
    fingerprints, primary = [], False
    for line in colons.splitlines():
        fields = line.split(":")
        if fields[0] in ("pub", "sub"):
            primary = fields[0] == "pub"
        elif fields[0] == "fpr" and primary:
            fingerprints.append(fields[9])
            primary = False
    return fingerprints


def fingerprint_of(key):
    """The fingerprint of the one key that key (a fingerprint, key ID or
    user ID) names in the keyring; refuses none, or several, naming them,
    as gpg would take the first of several without a word."""
    listing = colon_listing(key, check=False)
    fingerprints = primary_fingerprints(listing.stdout)
    if listing.returncode != 0 or not fingerprints:
        raise Failure(f"no key {key} in the keyring")
    if len(fingerprints) > 1:
        raise Failure(f"{key} names {len(fingerprints)} keys, {', '.join(fingerprints)}; name one, by its fingerprint")
    return fingerprints[0]


def own_signatures(fingerprint):
    """The key's own signatures, as exported, and its keys."""
    packets = subprocess.run(["gpg", "--batch", "--list-packets"], input=exported([fingerprint]),
                             capture_output=True, check=True).stdout.decode(errors="replace")
    keys = parse_keys(colon_listing(fingerprint).stdout)
    return [signature for signature in parse_signatures(packets, keys[0].key_id)
            if signature.issuer == keys[0].key_id], keys


# A clock may be this far ahead of another; a time further ahead of ours is
# a wrong clock's.
CLOCK_LEEWAY = 300


def bound_since(keys, signatures):
    """When the key took its present form: the newest of its keys' creation
    and its own signatures that bind it (a user ID certified, a subkey
    bound, an expiry extended)."""
    return max([key.created for key in keys] + [signature.created for signature in signatures])


def signature_time(epoch, bound, now):
    """When a signature of what is dated epoch, by a key that took its
    present form at bound (bound_since), is dated: at epoch, so that the
    same key signs the same data the same way each time; or, where the key
    took its present form later (made, renewed, a user ID or subkey added),
    at that time. A verifier reads a signature with the key as it was bound
    when the signature was made: sqv, Debian 13's apt's, finds no binding
    before the newest self-signature of a renewed key, whose older ones gpg
    replaces. A time after now, beyond the clocks' leeway, is refused: a
    signature dated in the future is refused by verifiers until then; one
    within it is waited for (wait_until)."""
    if epoch > now + CLOCK_LEEWAY:
        raise Failure(f"the release is dated {when(epoch)}, after the present time, {when(now)}: "
                      "is a clock wrong? Nothing was signed")
    if bound > now + CLOCK_LEEWAY:
        raise Failure(f"the key was last bound at {when(bound)}, after the present time, {when(now)}: "
                      "is a clock wrong? Nothing was signed")
    return max(epoch, bound)


def when(moment):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(moment))


def wait_until(moment):
    """Waits, saying so, until the time moment, where that is still to
    come: what is signed at moment is signed no earlier, as a signature
    dated after it is made would be refused by verifiers until then."""
    ahead = moment - time.time()
    if ahead <= 0:
        return
    step(f"the signatures are dated {when(moment)}, {math.ceil(ahead)} s from now, as the release or the key is: "
         "waiting until then, as no signature is made before its date")
    while time.time() < moment:
        time.sleep(min(1.0, moment - time.time()))


def bound(fingerprint):
    """bound_since of the key of fingerprint, as the keyring holds it."""
    signatures, keys = own_signatures(fingerprint)
    return bound_since(keys, signatures)


def signing_time(fingerprint, epoch, now=None):
    """signature_time for the key of fingerprint, now."""
    return signature_time(epoch, bound(fingerprint), now or int(time.time()))


def require_strong_key(key, now=None, lifetime=0):
    """Refuses a key that the keyring lacks, or that falls short of the
    policy (with lifetime, one that expires within so many seconds),
    saying each way it does, and how to extend one that expires too soon;
    returns its primary key's fingerprint."""
    fingerprint = fingerprint_of(key)
    packets = subprocess.run(["gpg", "--batch", "--list-packets"], input=exported([fingerprint]),
                             capture_output=True, check=True).stdout.decode(errors="replace")
    keys = parse_keys(colon_listing(fingerprint).stdout)
    found = shortfalls(keys, parse_signatures(packets, keys[0].key_id), now or int(time.time()), lifetime)
    if found:
        extend = ""
        if any(" expires on " in shortfall for shortfall in found):
            extend = (f"; extend it first: gpg --quick-set-expire {fingerprint} 2y, and "
                      f"gpg --quick-set-expire {fingerprint} 2y '*' for its subkeys")
        raise Failure(f"key {key} falls short of what the repository's users need: " + "; ".join(found)
                      + extend + ". Nothing was written")
    return fingerprint


def fingerprints_of_parts(fingerprint):
    """The fingerprints of the key of fingerprint and of each of its
    subkeys: any of them may have made a signature of the key's."""
    return {line.split(":")[9] for line in colon_listing(fingerprint).stdout.splitlines() if line.startswith("fpr:")}
