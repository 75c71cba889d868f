"""SHA256SUMS: the SHA-256 of each file of a release, in sha256sum's format,
which users check a download with."""

import hashlib
import os
import re

from .messages import Failure

# A line of sha256sum: the sum, a space, a space or * (binary), the name. The
# names become paths when a release is checked, so only plain file names
# pass: no directory, nothing hidden, no space.
LINE = re.compile(r"([0-9a-f]{64}) [ *]([A-Za-z0-9][A-Za-z0-9._+~-]*)")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def of_folder(folder):
    """The SHA-256 of each file in folder, as {name: SHA-256}."""
    return {name: sha256(os.path.join(folder, name)) for name in os.listdir(folder)}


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
