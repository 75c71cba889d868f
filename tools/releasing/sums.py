"""SHA256SUMS: the SHA-256 of each file of a release, in sha256sum's format,
which users check a download with."""

import hashlib
import os
import re

from .messages import Failure

# A line of sha256sum: the sum, a space, a space or * (binary), the name. The
# names become paths when a release is checked, so only plain names pass: a
# file's, or its path below the release's folder, each part of which begins
# with a letter or a digit, so that none leads out of the folder (..), is
# hidden or absolute; no space.
_PART = r"[A-Za-z0-9][A-Za-z0-9._+~-]*"
LINE = re.compile(rf"([0-9a-f]{{64}}) [ *]({_PART}(?:/{_PART})*)")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def files_in(folder):
    """The paths of the files in folder and below it, relative to it, with /
    between their parts."""
    found = []
    for top, _, names in os.walk(folder):
        below = os.path.relpath(top, folder)
        found += [name if below == "." else f"{below}/{name}".replace(os.sep, "/") for name in names]
    return sorted(found)


def of_folder(folder):
    """The SHA-256 of each file in folder and below it, as {path: SHA-256}."""
    return {name: sha256(os.path.join(folder, name)) for name in files_in(folder)}


def format_sums(sums):
    """The text of SHA256SUMS for sums, a dict of file name and SHA-256,
    sorted by name."""
    return "".join(f"{sums[name]}  {name}\n" for name in sorted(sums))


def parse(text):
    """The (sum, name) pairs of SHA256SUMS text, in its order. Refuses any
    line that is not a SHA-256 and a plain file name."""
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    pairs = []
    for number, line in enumerate(lines, 1):
        found = LINE.fullmatch(line)
        if not found:
            raise Failure(f"SHA256SUMS, line {number}, is not a SHA-256 and a file name: {line}")
        pairs.append((found.group(1), found.group(2)))
    return pairs


def listed_names(text):
    """The names that SHA256SUMS text lists, however its lines are made: for
    telling the files of an earlier release from others."""
    names = set()
    for line in text.split("\n"):
        fields = line.split(" ", 2)
        if len(fields) == 3:
            names.add(fields[2])
    return names
