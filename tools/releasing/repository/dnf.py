"""dnf's and zypper's half of the repository, rpm/: every RPM, signed with
the repository's key, and createrepo_c's repodata/, whose repomd.xml is
signed beside it. What an RPM is, and how it is signed, is read through
rpm's own query formats."""

import calendar
import os
import re
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ElementTree

from .. import programs
from ..messages import Failure, show
from . import folders

# The name that an RPM's own fields give it, which the repository's RPMs
# are published under.
FILE_NAME = "%{NAME}-%{VERSION}-%{RELEASE}.%|SOURCEPACKAGE?{src}:{%{ARCH}}|.rpm"
# One package, however signed: the digests of its header and its payload,
# which a signature leaves as they are.
IDENTITY = "%{SHA256HEADER} %{PAYLOADDIGEST}"
# The header's OpenPGP signature, as rpm describes it: DSAHEADER holds one
# by a DSA or EdDSA key, RSAHEADER one by an RSA key.
SIGNATURE = "%|DSAHEADER?{%{DSAHEADER:pgpsig}}:{%|RSAHEADER?{%{RSAHEADER:pgpsig}}:{(none)}|}|"
# rpm describes a signature in the C locale's words, and its time in the
# time zone of the environment.
RPM_ENVIRONMENT = {"LC_ALL": "C", "TZ": "UTC"}


def no_database():
    """rpm's options for none of its databases, which it would otherwise
    make to read a package file (in the user's home, ~/.rpmdb, on
    Debian): its back end that keeps nothing, in the run's temporary
    folder."""
    return ["--define", "_db_backend dummy", "--define", f"_dbpath {os.path.join(tempfile.gettempdir(), 'rpmdb')}"]


def query(paths, *formats):
    """The values of rpm's query formats for each RPM at paths, as {path:
    [value, ...]}: one run of rpm for many packages. Each is known by the
    name that its fields give it, which must be its file's: rpm skips a
    file that it cannot read."""
    found = {}
    by_name = {os.path.basename(path): path for path in paths}
    for chunk in programs.in_chunks(sorted(paths)):
        ran = subprocess.run(["rpm", *no_database(), "-qp", "--qf", "\t".join((FILE_NAME,) + formats) + "\n",
                              "--", *chunk],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False,
                             env=dict(os.environ, **RPM_ENVIRONMENT))
        for line in ran.stdout.splitlines():
            name, *values = line.split("\t")
            if name in by_name:
                found[by_name[name]] = values
        missing = [path for path in chunk if path not in found]
        if missing:
            show(ran.stderr)
            raise Failure(f"{', '.join(os.path.basename(path) for path in missing)}: not an RPM of that name")
    return found


def fields(path, *formats):
    """The values of rpm's query formats for the RPM at path, whatever its
    name."""
    ran = subprocess.run(["rpm", *no_database(), "-qp", "--qf", "\t".join(formats) + "\n", "--", path],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False, env=dict(os.environ, **RPM_ENVIRONMENT))
    return ran.stdout.rstrip("\n").split("\t") if ran.returncode == 0 and ran.stdout else []


def read_signature(text):
    """When a signature that rpm describes as text (SIGNATURE) was made,
    and the key ID or fingerprint, in capitals, of the key that made it;
    None for none."""
    found = re.fullmatch(r"[^,]+, (.+), Key ID ([0-9A-Fa-f]+)", text)
    if not found:
        return None
    created = calendar.timegm(time.strptime(found.group(1), "%a %b %d %H:%M:%S %Y"))
    return created, found.group(2).upper()


def signatures(paths):
    """Each RPM's signature, as read_signature gives it."""
    return {path: read_signature(values[0]) for path, values in query(paths, SIGNATURE).items()}


def signed_as_now(signature, parts, bound):
    """Whether signature, as read_signature gives it, is one that the key,
    as bound now, verifies with every verifier: made by it (one of parts,
    the fingerprints of the key and its subkeys) no earlier than bound,
    when it took its present form."""
    if signature is None:
        return False
    created, issuer = signature
    return created >= bound and any(part.endswith(issuer) for part in parts)


def sign(paths, fingerprint, moment):
    """Signs each RPM at paths, in place, anew, with the key of
    fingerprint, as rpm's own macros would with gpg, at the time moment:
    rpmsign keeps a package's signature by the same key as it is, however
    old, so any signature is removed first."""
    found = query(paths, SIGNATURE, "%{ARCH}")
    signed = {}
    for path, (signature, arch) in found.items():
        if read_signature(signature):
            signed.setdefault(arch, []).append(path)
    # rpmsign --delsign writes the package's lead anew, with the
    # architecture that it is told, or this machine's: an RPM's own, but
    # for noarch, whose lead rpmbuild gave the building machine's.
    for arch, group in sorted(signed.items()):
        target = [] if arch == "noarch" else ["--target", arch]
        run_rpmsign([*target, "--delsign"], group)
    run_rpmsign(["--define", f"_gpg_name {fingerprint}", "--define", "__gpg /usr/bin/gpg",
                 "--define", "_gpg_digest_algo sha512",
                 "--define", f"_gpg_sign_cmd_extra_args --batch --faked-system-time={moment}!", "--addsign"], paths)


def run_rpmsign(options, paths):
    for chunk in programs.in_chunks(sorted(paths)):
        ran = subprocess.run(["rpmsign", *no_database(), *options, "--", *chunk], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, check=False, preexec_fn=programs.ending_with_this_process)
        if ran.returncode != 0:
            show(ran.stderr)
            raise Failure(f"rpmsign {options[-1]} failed")


def set_build_times(paths):
    """Sets each RPM's file time, which the index names, to its build time,
    whatever copying it made it."""
    for path, (moment,) in query(paths, "%{BUILDTIME}").items():
        os.utime(path, (int(moment), int(moment)))


REPO_NS = "{http://linux.duke.edu/metadata/repo}"


def named_by(repomd):
    """The files that the repomd.xml at repomd names, by their paths below
    the folder that holds repodata/; none where there is none."""
    if not os.path.isfile(repomd):
        return set()
    return {data.find(f"{REPO_NS}location").get("href")
            for data in ElementTree.parse(repomd).getroot().iter(f"{REPO_NS}data")}


# The lines of createrepo_c's messages that say it failed, though its exit
# status may not: it ends with 0 when it could not rename its files.
FAILED = re.compile(r"\b(Critical|Error)\b")


def indices(rpm_root, revision, earlier, update):
    """Writes createrepo_c's repodata/ for the RPMs in rpm_root, every time
    in it from revision or the packages; with update, reading again only
    the RPMs that its repodata/ does not name at their size and time, which
    is right only where no RPM that it names has changed. The files of
    earlier, the repodata/ folder that the published repository holds, if
    any, stay beside the new ones: a client that read the earlier
    repomd.xml a moment ago fetches what it names."""
    repodata = os.path.join(rpm_root, "repodata")
    # createrepo_c copies into the new repodata/ each file of the old that
    # it does not know, as files of their own: the earlier ones come back
    # below, as links.
    named = named_by(os.path.join(repodata, "repomd.xml"))
    if os.path.isdir(repodata):
        for name in os.listdir(repodata):
            if not name.startswith("repomd.xml") and f"repodata/{name}" not in named:
                os.unlink(os.path.join(repodata, name))
    args = ["createrepo_c", "--quiet", "--no-database", "--revision", str(revision), "--set-timestamp-to-revision"]
    ran = subprocess.run(args + (["--update"] if update else []) + [rpm_root], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, check=False, preexec_fn=programs.ending_with_this_process)
    if ran.returncode != 0 or FAILED.search(ran.stderr):
        show(ran.stderr)
        raise Failure(f"createrepo_c failed{'' if ran.returncode else ', though its exit status is 0'}")
    show(ran.stderr)
    if earlier and os.path.isdir(earlier):
        for name in sorted(os.listdir(earlier)):
            if not name.startswith("repomd.xml") and not os.path.lexists(os.path.join(repodata, name)):
                folders.link_or_copy(os.path.join(earlier, name), os.path.join(repodata, name))
