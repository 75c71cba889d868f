"""Whether the changelogs of the packaging are of the version released."""

import os
import shutil
import tempfile
import unittest

from releasing import source_packages

DEBIAN = "codepages (1.2.3-1) unstable; urgency=medium\n\n  * A change.\n\n -- A <a@example.invalid>  Mon, 14 Dec 2026 12:00:00 +0000\n"
DEB = DEBIAN.replace("1.2.3-1", "1.2.3")
SPEC = ("Name: codepages\nVersion: 1.2.3\nRelease: 1%{?dist}\n\n%changelog\n"
        "* Mon Dec 14 2026 A <a@example.invalid> - 1.2.3-1\n- A change.\n\n"
        "* Sun Dec 13 2026 A <a@example.invalid> - 1.2.2-1\n- An older one.\n")


class ChangelogVersionsTest(unittest.TestCase):
    def top(self, debian=DEBIAN, deb=DEB, spec=SPEC):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        for path, text in ((source_packages.DEBIAN_CHANGELOG, debian), (source_packages.DEB_CHANGELOG, deb),
                           (source_packages.RPM_SPEC, spec)):
            if text is not None:
                os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
                with open(os.path.join(top, path), "w", encoding="utf-8") as file:
                    file.write(text)
        return top

    def test_each_changelog_of_the_version_passes(self):
        self.assertEqual(source_packages.changelog_versions(self.top(), "1.2.3"), [])

    def test_each_that_is_not_is_named_with_what_it_names(self):
        cases = [
            (dict(debian=DEBIAN.replace("1.2.3-1", "1.2.2-1")), [(source_packages.DEBIAN_CHANGELOG, "1.2.2-1")]),
            (dict(debian=None), [(source_packages.DEBIAN_CHANGELOG, "no entry")]),
            (dict(deb=DEB.replace("1.2.3", "1.2.3-1")), [(source_packages.DEB_CHANGELOG, "1.2.3-1")]),
            # What dch writes for an entry not yet released.
            (dict(debian=DEBIAN.replace(" unstable;", " UNRELEASED;")),
             [(source_packages.DEBIAN_CHANGELOG, "1.2.3-1 for UNRELEASED")]),
            (dict(deb=DEB.replace(" unstable;", " UNRELEASED;")), [(source_packages.DEB_CHANGELOG, "1.2.3 for UNRELEASED")]),
            (dict(spec=SPEC.replace("Version: 1.2.3", "Version: 1.2.4")),
             [(f"{source_packages.RPM_SPEC}, Version", "1.2.4")]),
            (dict(spec=SPEC.replace("- 1.2.3-1\n", "- 1.2.2-2\n")),
             [(f"{source_packages.RPM_SPEC}, %changelog", "1.2.2-2")]),
            (dict(spec="Name: codepages\n"), [(f"{source_packages.RPM_SPEC}, Version", "no Version"),
                                              (f"{source_packages.RPM_SPEC}, %changelog", "no entry")]),
        ]
        for files, wrong in cases:
            with self.subTest(files=files):
                self.assertEqual(source_packages.changelog_versions(self.top(**files), "1.2.3"), wrong)


WATCH = ("# How releases are found.\nversion=4\n"
         "https://example.invalid/releases .*/codepages-(\\d[\\d.]*)\\.tar\\.gz\n")
OVERRIDE = ("# No key is carried.\ncodepages source: debian-watch-does-not-check-openpgp-signature\n")


class SignPackagingTest(unittest.TestCase):
    def debian(self, overrides):
        debian = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, debian)
        os.mkdir(os.path.join(debian, "source"))
        with open(os.path.join(debian, "watch"), "w", encoding="utf-8") as file:
            file.write(WATCH)
        if overrides is not None:
            with open(os.path.join(debian, "source", "lintian-overrides"), "w", encoding="utf-8") as file:
                file.write(overrides)
        return debian

    @staticmethod
    def read(*path):
        with open(os.path.join(*path), encoding="utf-8") as file:
            return file.read()

    def test_the_key_is_carried_and_the_watch_file_fetches_and_checks_each_signature(self):
        debian = self.debian(OVERRIDE)
        source_packages.sign_packaging(debian, b"the key, armoured\n")
        self.assertEqual(self.read(debian, "upstream", "signing-key.asc"), "the key, armoured\n")
        self.assertEqual(self.read(debian, "watch"), WATCH.replace("https://", "opts=pgpsigurlmangle=s/$/.asc/ https://"))
        # The override of the unchecked watch file, with its comment, and
        # with it the file, which held nothing else.
        self.assertFalse(os.path.exists(os.path.join(debian, "source", "lintian-overrides")))

    def test_other_overrides_stay(self):
        other = "# Another reason.\ncodepages source: some-other-tag\n"
        for overrides, left in ((other + OVERRIDE, other), (OVERRIDE + other, other), (None, None)):
            with self.subTest(overrides=overrides):
                debian = self.debian(overrides)
                source_packages.sign_packaging(debian, b"key")
                path = os.path.join(debian, "source", "lintian-overrides")
                self.assertEqual(self.read(path) if os.path.exists(path) else None, left)

    def test_a_watch_file_without_one_address_of_releases_is_refused(self):
        # None, or a second that would be left unchecked.
        for watch in ("version=4\n", WATCH + "https://example.invalid/mirror .*/codepages-(\\d[\\d.]*)\\.tar\\.gz\n"):
            with self.subTest(watch=watch):
                debian = self.debian(None)
                with open(os.path.join(debian, "watch"), "w", encoding="utf-8") as file:
                    file.write(watch)
                with self.assertRaisesRegex(source_packages.Failure, "holds not one line of a release's address"):
                    source_packages.sign_packaging(debian, b"key")


if __name__ == "__main__":
    unittest.main()
