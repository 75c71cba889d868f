"""The command line of tools/release."""

import os
import sys

from . import check, messages, release
from .messages import Failure

USAGE = "usage: tools/release [--sign KEY] [DIR] | tools/release --check DIR"


def _absolute(path):
    return path if not path or path.startswith("/") else os.path.join(os.getcwd(), path)


def main(args, top):
    """Runs tools/release with args, for the checkout or unpacked source at
    top; returns the exit status."""
    try:
        if args[:1] == ["--check"]:
            if len(args) != 2:
                raise Failure(USAGE)
            check.check(_absolute(args[1]))
        elif args[:1] == ["--sign"]:
            if not 2 <= len(args) <= 3 or not args[1]:
                raise Failure(USAGE)
            release.make(top, _absolute(args[2]) if len(args) == 3 else "", args[1])
        elif args[:1] and args[0].startswith("-") or len(args) > 1:
            raise Failure(USAGE)
        else:
            release.make(top, _absolute(args[0]) if args else "", "")
    except Failure as failure:
        print(f"{messages.prefix}: {failure}", file=sys.stderr, flush=True)
        return 1
    return 0
