"""Which files a link takes its libraries from, as the linker searches the
folders of -L."""

import os
import shutil
import tempfile
import unittest

from releasing import toolchain


class LinkInputsTest(unittest.TestCase):
    def folder(self, *names):
        path = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, path)
        for name in names:
            open(os.path.join(path, name), "w").close()
        return path

    def inputs(self, folders, words):
        # A compiler that is never asked: every library is in a folder of -L.
        return toolchain._link_inputs("/nonexistent/compiler", [f"-L{folder}" for folder in folders], words)

    def test_the_first_folder_with_the_library_ends_the_search(self):
        archives = self.folder("libc.a", "libm.a")
        shared = self.folder("libc.so", "libm.so", "libm.a")
        self.assertEqual(self.inputs([archives, shared], ["-lc", "-lm"]),
                         [f"{archives}/libc.a", f"{archives}/libm.a"])
        self.assertEqual(self.inputs([shared, archives], ["-lc", "-lm"]),
                         [f"{shared}/libc.so", f"{shared}/libm.so"])

    def test_paths_are_taken_as_they_are(self):
        self.assertEqual(self.inputs([], ["/usr/lib/crt1.o"]), ["/usr/lib/crt1.o"])


if __name__ == "__main__":
    unittest.main()
