"""What the tools tell their user: progress and errors on standard error,
what a check finds on standard output, each line behind the tool's name."""

import sys

# The name in front of each line: "release", "check" or "sysroot".
prefix = "release"


class Failure(Exception):
    """A step that cannot go on. Its message is the one line the user reads;
    the command ends with status 1 after printing it."""


def step(text):
    """Progress: what the tool is doing now."""
    print(f"{prefix}: {text}", file=sys.stderr, flush=True)


def say(text):
    """A finding, on standard output, where a caller reads the results."""
    print(f"{prefix}: {text}", flush=True)


def show(text):
    """Shows another program's output, such as a failed build's log, on
    standard error before the failure that it explains."""
    sys.stderr.write(text if text.endswith("\n") or not text else text + "\n")
    sys.stderr.flush()
