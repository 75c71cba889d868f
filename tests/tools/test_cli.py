"""What the command lines say when a step fails."""

import contextlib
import io
import subprocess
import unittest

from releasing import cli, messages
from releasing.messages import Failure


class StatusTest(unittest.TestCase):
    def setUp(self):
        self.addCleanup(setattr, messages, "prefix", messages.prefix)
        messages.prefix = "release"

    def test_a_failure_or_a_refusal_of_the_system_is_one_line_and_status_1(self):
        def fails(error):
            raise error

        # what fails | what the user reads
        cases = [
            (Failure("no SHA256SUMS in dist"), "release: no SHA256SUMS in dist\n"),
            (FileNotFoundError(2, "No such file or directory", "dist/x"),
             "release: [Errno 2] No such file or directory: 'dist/x'\n"),
            (PermissionError(13, "Permission denied", "out"), "release: [Errno 13] Permission denied: 'out'\n"),
            (subprocess.CalledProcessError(2, ["tar", "-xzf", "x.tar.gz"]),
             "release: Command '['tar', '-xzf', 'x.tar.gz']' returned non-zero exit status 2.\n"),
        ]
        for error, said in cases:
            with self.subTest(error=error):
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    self.assertEqual(cli._status(lambda error=error: fails(error)), 1)
                self.assertEqual(stderr.getvalue(), said)

    def test_anything_else_is_a_fault_of_the_tools_and_not_hidden(self):
        with self.assertRaises(KeyError):
            cli._status(lambda: {}["missing"])

    def test_a_command_that_ends_gives_status_0(self):
        self.assertEqual(cli._status(lambda: None), 0)


if __name__ == "__main__":
    unittest.main()
