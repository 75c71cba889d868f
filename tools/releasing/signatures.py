"""OpenPGP signatures of a release, made and verified with gpg (which
honours GNUPGHOME). Verification reads gpg's machine-readable status lines,
not its messages, which are translated and may change."""

import os
import subprocess
import tempfile
from dataclasses import dataclass

from . import keys, programs
from .messages import Failure, say, show


def require_signing_key(key):
    """Refuses, before anything is built, a key that cannot sign: one that
    the keyring does not hold, one of which it holds only the public part,
    or one that gpg cannot sign with for any other reason (expired, no
    signing subkey)."""
    if not programs.installed("gpg"):
        raise Failure("--sign needs gpg (Debian package gnupg)")
    where = f" at {os.environ['GNUPGHOME']}" if os.environ.get("GNUPGHOME") else ""
    if programs.quiet_run("gpg", "--batch", "--list-keys", "--", key).returncode != 0:
        raise Failure(f"no key {key} in the keyring{where}; nothing was made")
    if programs.quiet_run("gpg", "--batch", "--list-secret-keys", "--", key).returncode != 0:
        raise Failure(f"the keyring holds only the public part of {key}, which cannot sign; "
                      "nothing was made")
    trial = subprocess.run(["gpg", "--local-user", key, "--detach-sign", "--output", "-"],
                           input=f"can {key} sign?".encode(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, check=False)
    if trial.returncode != 0:
        show(trial.stderr.decode(errors="replace"))
        raise Failure(f"gpg cannot sign with {key}; nothing was made")


def gpg_sign(key, moment, *args):
    """Runs gpg to sign with key, the gpg options args saying what and how,
    over SHA-512, dated at moment (keys.signing_time says when): Ed25519
    and RSA signatures of the same data, key and time are the same bytes,
    so that a release or repository made again is the same."""
    subprocess.run(["gpg", "--batch", "--yes", "--local-user", key, "--digest-algo", "SHA512",
                    f"--faked-system-time={moment}!", *args], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True, preexec_fn=programs.ending_with_this_process)


def sign(key, moment, path, output=None):
    """Writes output (path.asc unless given), the detached, ASCII-armoured
    signature of path, dated at moment."""
    gpg_sign(key, moment, "--armor", "--detach-sign", "--output", output or f"{path}.asc", "--", path)


@dataclass(frozen=True)
class Verdict:
    """What gpg's status lines say of one signature.
    kind: good, bad, revoked, no key (the keyring lacks the signer's key),
    or unknown (not a signature gpg could read)."""
    kind: str
    key: str = ""        # the fingerprint where gpg gave it, else the key ID
    signer: str = ""     # the user ID of the key
    expired: bool = False


def read_status(text):
    """The Verdict of gpg --status-file output text. A bad signature counts
    first, then one made with a revoked key; one made with a key that has
    expired since is good, with a note."""
    lines = [line.split(" ", 2)[1:] for line in text.splitlines()
             if line.startswith("[GNUPG:] ")]
    status = {}
    for words in lines:
        status.setdefault(words[0], words[1] if len(words) > 1 else "")
    if "BADSIG" in status:
        return Verdict("bad")
    if "REVKEYSIG" in status:
        key, _, signer = status["REVKEYSIG"].partition(" ")
        return Verdict("revoked", key, signer)
    for good in ("GOODSIG", "EXPKEYSIG"):
        if good in status:
            key, _, signer = status[good].partition(" ")
            fingerprint = status.get("VALIDSIG", "").split(" ")[0]
            return Verdict("good", fingerprint or key, signer, "EXPKEYSIG" in status)
    if status.get("NO_PUBKEY"):
        return Verdict("no key", status["NO_PUBKEY"].split(" ")[0])
    return Verdict("unknown")


def verify(signature, file):
    """Verifies signature of file where gpg is installed, and says whose it
    is. A bad signature, or one made with a revoked key, is refused; one
    whose key the keyring lacks is reported, as the signer cannot be told."""
    name = os.path.basename(signature)
    if not programs.installed("gpg"):
        say(f"{name}: not verified, as gpg is not installed")
        return
    # A detached signature's verification writes nothing else to standard
    # output, so the status lines go there.
    gpg = subprocess.run(["gpg", "--batch", "--status-fd", "1", "--verify", "--", signature, file],
                         stdin=subprocess.DEVNULL, capture_output=True, check=False)
    errors = gpg.stderr.decode(errors="replace")
    verdict = read_status(gpg.stdout.decode(errors="replace"))
    if verdict.kind == "bad":
        show(errors)
        raise Failure(f"{name}: BAD signature: {os.path.basename(file)} is not the file that was signed")
    if verdict.kind == "revoked":
        raise Failure(f"{name}: made with a revoked key: {verdict.signer}")
    if verdict.kind == "good":
        say(f"{name}: good signature by {verdict.signer}, key {verdict.key}")
        if verdict.expired:
            say(f"{name}: the key has expired since")
    elif verdict.kind == "no key":
        say(f"{name}: made with key {verdict.key}, which is not in the keyring: signer NOT verified "
            f"(gpg --recv-keys {verdict.key}, or import the project's key)")
    else:
        show(errors)
        raise Failure(f"{name}: not a signature that gpg can verify")


def verify_with_key(signature, file, key, work):
    """Verifies signature of file with key, an armoured public key alone,
    where gpgv is installed, and says whose it is; refuses one that the key
    did not make over the file."""
    name = os.path.basename(signature)
    if not programs.installed("gpgv"):
        say(f"{name}: not verified, as gpgv is not installed")
        return
    with tempfile.TemporaryDirectory(dir=work) as folder:
        keyring = os.path.join(folder, "keyring.gpg")
        with open(keyring, "wb") as out:
            out.write(keys.dearmoured(key))
        status, lines, errors = gpgv_status(signature, file, keyring)
    verdict = read_status(lines)
    if status != 0 or verdict.kind != "good":
        show(errors)
        raise Failure(f"{name}: NOT a good signature of {os.path.basename(file)} by the key the source package carries")
    say(f"{name}: good signature by {verdict.signer}, key {verdict.key}, the key the source package carries")


def _gpgv(signature, file, keyring, signed=False):
    """gpgv run on the signature (detached, of file; or, with file None,
    inline) with the keyring at the path keyring alone, in a home of its
    own: its status, status lines and messages, and, with signed, what an
    inline signature signs (None where gpgv wrote nothing)."""
    with tempfile.TemporaryDirectory() as home:
        output = os.path.join(home, "signed")
        args = ["gpgv", "--homedir", home, "--status-fd", "1", "--keyring", os.path.abspath(keyring)]
        args += ["--output", output] if signed else []
        ran = subprocess.run(args + ["--", signature] + ([file] if file else []), stdin=subprocess.DEVNULL,
                             capture_output=True, check=False)
        text = None
        if signed and os.path.isfile(output):
            with open(output, "rb") as data:
                text = data.read()
    return ran.returncode, ran.stdout.decode(errors="replace"), ran.stderr.decode(errors="replace"), text


def gpgv_status(signature, file, keyring):
    """gpgv's status, status lines and messages of the signature (detached,
    of file; or, with file None, inline) verified with the keyring at the
    path keyring alone, in a home of its own."""
    return _gpgv(signature, file, keyring)[:3]


def gpgv_signed(signature, keyring):
    """gpgv's status and status lines of the inline signature, verified
    with the keyring at the path keyring alone, and what it signs."""
    status, lines, _, text = _gpgv(signature, None, keyring, signed=True)
    return status, lines, text


def primary_signer(status):
    """The fingerprint of the primary key whose key made the good
    signature that gpgv's status lines report; None where none is good."""
    if read_status(status).kind != "good":
        return None
    for line in status.splitlines():
        words = line.split()
        if words[:2] == ["[GNUPG:]", "VALIDSIG"] and len(words) >= 12:
            return words[11]
    return None


def signer(signature, keyring):
    """The primary key, of those in the keyring at path keyring, that made
    the inline signature of the file signature; None where none did."""
    status, lines, _ = gpgv_status(signature, None, keyring)
    return primary_signer(lines) if status == 0 else None


def require_signed_by(signature, file, fingerprint, work):
    """Refuses file unless signature is a good signature of it by the key
    of fingerprint, verified with that key alone."""
    keyring = os.path.join(work, "publisher.gpg")
    with open(keyring, "wb") as out:
        out.write(keys.exported([fingerprint]))
    status, lines, _ = gpgv_status(signature, file, keyring)
    os.remove(keyring)
    if status != 0 or primary_signer(lines) != fingerprint:
        raise Failure(f"{os.path.basename(signature)} is not a good signature of {os.path.basename(file)} by the "
                      f"publisher's key {fingerprint}; nothing was written")
