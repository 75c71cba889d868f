"""Which files a link takes its libraries from, as the linker searches the
folders of -L; and which programs a build ran."""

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


class UsedProgramsTest(unittest.TestCase):
    def setUp(self):
        # A compiler that names each part as it is asked for it, and an lld
        # of the test's own, found on PATH as the compiler finds it.
        self.bin = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.bin)
        self.compiler = os.path.join(self.bin, "c++")
        for path, text in ((self.compiler, '#!/bin/sh\necho "${1#-print-prog-name=}"\n'),
                           (os.path.join(self.bin, "ld.lld"), "#!/bin/sh\n")):
            with open(path, "w") as file:
                file.write(text)
            os.chmod(path, 0o755)
        path = os.environ["PATH"]
        os.environ["PATH"] = f"{self.bin}:{path}"
        self.addCleanup(os.environ.__setitem__, "PATH", path)

    def used(self, flags):
        return toolchain.used_programs([], [], [toolchain.BuildTree(self.compiler, flags=flags)])

    def test_the_linker_that_the_flags_choose_is_used(self):
        lld = os.path.join(self.bin, "ld.lld")
        self.assertIn(lld, self.used(("-O2", "-fuse-ld=lld")))
        self.assertNotIn(lld, self.used(("-O2",)))


if __name__ == "__main__":
    unittest.main()
