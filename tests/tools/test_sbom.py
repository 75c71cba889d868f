"""The bill of materials made from a record: what each file of a release
holds, what each program carries linked in and what it needs at run time,
with the record's versions and the sysroot's pinned sums; valid CycloneDX
1.6, and the same bytes from the same record."""

import json
import os
import subprocess
import tempfile
import time
import unittest
from dataclasses import replace

from releasing import record, sbom
from releasing.messages import Failure
from releasing.record import Record, SysrootDeb

VALIDATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "validate-sbom")
RECORD_NAME = "codepages-1.2.3.buildinfo"


def sha(text):
    return (text * 64)[:64]


def sample():
    """The record of a release built on amd64, as the release's build trees
    use the machine's packages and the sysroot's."""
    machine = [("gcc-12", "amd64", "12.2.0-14"), ("libgcc-12-dev", "amd64", "12.2.0-14+deb12u1"),
               ("libgcc-12-dev-arm64-cross", "all", "12.2.0-14cross1"),
               ("libgcc-12-dev-armhf-cross", "all", "12.2.0-14cross2"),
               ("libgcc-s1", "amd64", "12.2.0-14+deb12u1"),
               ("gcc-mingw-w64-x86-64-win32", "amd64", "12.2.0-14+deb12u1+25.2+b1"),
               ("gcc-mingw-w64-x86-64-win32-runtime", "amd64", "12.2.0-14+deb12u1+25.2+b1"),
               ("gcc-mingw-w64-i686-win32", "amd64", "12.2.0-14+deb12u1+25.2+b2"),
               ("mingw-w64-x86-64-dev", "all", "10.0.0-3"), ("mingw-w64-i686-dev", "all", "10.0.0-4"),
               ("mingw-w64-common", "all", "10.0.0-3"), ("libc6", "arm64", "2.36-9")]
    sysroot = [SysrootDeb("musl-dev", arch, "1.2.5-3.1~deb13u1", "trixie", sha(digit), "musl")
               for arch, digit in (("amd64", "a"), ("arm64", "b"), ("armhf", "c"))]
    sysroot += [SysrootDeb("libc6", arch, "2.31-13+deb11u11", "bullseye", sha("d"), "glibc")
                for arch in ("amd64", "arm64", "armhf")]
    # The source of each machine package whose source has another name.
    sources = {"gcc-12": "gcc-12", "libgcc-12-dev": "gcc-12", "libgcc-12-dev-arm64-cross": "gcc-12-cross",
               "libgcc-12-dev-armhf-cross": "gcc-12-cross", "libgcc-s1": "gcc-12",
               "gcc-mingw-w64-x86-64-win32": "gcc-mingw-w64", "gcc-mingw-w64-x86-64-win32-runtime": "gcc-mingw-w64",
               "gcc-mingw-w64-i686-win32": "gcc-mingw-w64", "mingw-w64-x86-64-dev": "mingw-w64",
               "mingw-w64-i686-dev": "mingw-w64", "libc6:arm64": "glibc"}
    return Record(version="1.2.3", source_date_epoch="1700000000", build_architecture="amd64",
                  installed=[record.machine_package(*package, "amd64") for package in machine],
                  sysroot=sysroot, distro="debian-12",
                  sources={name: source for name, source in sources.items() if source != name})


FILES = {name: sha(str(number)) for number, name in enumerate([
    "codepages-1.2.3.tar.gz", RECORD_NAME,
    "codepages_1.2.3_amd64.deb", "codepages_1.2.3_arm64.deb", "codepages_1.2.3_armhf.deb",
    "codepages-1.2.3-1.x86_64.rpm", "codepages-1.2.3-1.aarch64.rpm",
    "codepages-1.2.3-linux-x86_64.tar.gz", "codepages-1.2.3-linux-aarch64.tar.gz",
    "codepages-1.2.3-linux-armhf.tar.gz", "codepages-1.2.3-win32.zip", "codepages-1.2.3-win64.zip",
])}
# The SHA-256 of the program in each file that holds one: the .deb and the
# RPM of one architecture hold the same bytes.
HELD = {name: sha(digit) for name, digit in (
    ("codepages_1.2.3_amd64.deb", "1a"), ("codepages-1.2.3-1.x86_64.rpm", "1a"),
    ("codepages_1.2.3_arm64.deb", "2b"), ("codepages-1.2.3-1.aarch64.rpm", "2b"),
    ("codepages_1.2.3_armhf.deb", "3c"), ("codepages-1.2.3-linux-x86_64.tar.gz", "4d"),
    ("codepages-1.2.3-linux-aarch64.tar.gz", "5e"), ("codepages-1.2.3-linux-armhf.tar.gz", "6f"),
    ("codepages-1.2.3-win32.zip", "7a"), ("codepages-1.2.3-win64.zip", "8b"))}


def components(document):
    """Every component of the document by its bom-ref, those inside others too."""
    found = {}

    def walk(listed):
        for component in listed:
            found[component["bom-ref"]] = component
            walk(component.get("components", []))
    walk(document["components"])
    return found


def depends(document):
    return {entry["ref"]: entry["dependsOn"] for entry in document["dependencies"]}


def inside(document, program):
    """{name: component} of what the program carries."""
    return {component["name"]: component
            for component in components(document)[program].get("components", [])}


class MappingTest(unittest.TestCase):
    def setUp(self):
        self.document = sbom.bill(sample(), RECORD_NAME, FILES, HELD)

    def test_each_file_with_its_sum_and_the_program_it_holds(self):
        found = components(self.document)
        for name, digest in FILES.items():
            with self.subTest(name=name):
                self.assertEqual(found[f"file:{name}"]["hashes"], [{"alg": "SHA-256", "content": digest}])
        held = depends(self.document)
        self.assertEqual(held["file:codepages_1.2.3_amd64.deb"], ["program:glibc-amd64"])
        self.assertEqual(held["file:codepages-1.2.3-1.x86_64.rpm"], ["program:glibc-amd64"])
        self.assertEqual(held["file:codepages-1.2.3-1.aarch64.rpm"], ["program:glibc-arm64"])
        self.assertEqual(held["file:codepages-1.2.3-linux-aarch64.tar.gz"], ["program:static-arm64"])
        self.assertEqual(held["file:codepages-1.2.3-linux-x86_64.tar.gz"], ["program:static-amd64"])
        self.assertEqual(held["file:codepages-1.2.3-win32.zip"], ["program:windows-i686"])
        self.assertEqual(held["file:codepages-1.2.3-win64.zip"], ["program:windows-x86-64"])
        for name in ("codepages-1.2.3.tar.gz", RECORD_NAME):
            self.assertEqual(held[f"file:{name}"], [])
        self.assertEqual(sorted(held["codepages"]), sorted(f"file:{name}" for name in FILES))

    def test_the_static_programs_carry_the_pinned_musl_and_the_compilers_runtime(self):
        for program, arch, digit, libgcc in (
                ("program:static-amd64", "amd64", "a", "libgcc-12-dev"),
                ("program:static-arm64", "arm64", "b", "libgcc-12-dev-arm64-cross"),
                ("program:static-armhf", "armhf", "c", "libgcc-12-dev-armhf-cross")):
            with self.subTest(program=program):
                carried = inside(self.document, program)
                self.assertEqual(sorted(carried), sorted(["musl-dev", libgcc]))
                musl = carried["musl-dev"]
                self.assertEqual(musl["version"], "1.2.5-3.1~deb13u1")
                self.assertEqual(musl["purl"],
                                 f"pkg:deb/debian/musl-dev@1.2.5-3.1~deb13u1?arch={arch}&distro=debian-13&upstream=musl")
                self.assertEqual(musl["hashes"], [{"alg": "SHA-256", "content": sha(digit)}])
                self.assertEqual(musl["licenses"], [{"license": {"id": "MIT"}}])
                self.assertEqual(carried[libgcc]["licenses"],
                                 [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}])
                self.assertEqual(sorted(depends(self.document)[program]),
                                 sorted(component["bom-ref"] for component in carried.values()))

    def test_the_compilers_runtime_has_the_recorded_version(self):
        self.assertEqual(inside(self.document, "program:glibc-amd64")["libgcc-12-dev"]["purl"],
                         "pkg:deb/debian/libgcc-12-dev@12.2.0-14%2Bdeb12u1?distro=debian-12&upstream=gcc-12")
        self.assertEqual(inside(self.document, "program:glibc-armhf")["libgcc-12-dev-armhf-cross"]["version"],
                         "12.2.0-14cross2")

    def test_glibc_is_what_the_dynamic_programs_need_and_nothing_carries(self):
        held = depends(self.document)
        glibc = components(self.document)["system:glibc"]
        self.assertIn(glibc, self.document["components"])
        self.assertNotIn("version", glibc)
        self.assertIn("2.17 or later", glibc["description"])
        for arch in ("amd64", "arm64", "armhf"):
            with self.subTest(arch=arch):
                self.assertIn("system:glibc", held[f"program:glibc-{arch}"])
                self.assertNotIn("system:glibc", held[f"program:static-{arch}"])
                self.assertEqual(list(inside(self.document, f"program:glibc-{arch}")),
                                 [self.libgcc(arch)])
        # The sysroot's glibc, which the programs were built against, is in
        # none of them.
        for component in components(self.document).values():
            self.assertNotIn("libc6", component.get("purl", ""))

    @staticmethod
    def libgcc(arch):
        return "libgcc-12-dev" if arch == "amd64" else f"libgcc-12-dev-{arch}-cross"

    def test_the_windows_programs_carry_mingw_w64s_runtime_and_the_compilers(self):
        for program, runtime, runtime_version, compiler, compiler_version in (
                ("program:windows-x86-64", "mingw-w64-x86-64-dev", "10.0.0-3",
                 "gcc-mingw-w64-x86-64-win32", "12.2.0-14+deb12u1+25.2+b1"),
                ("program:windows-i686", "mingw-w64-i686-dev", "10.0.0-4",
                 "gcc-mingw-w64-i686-win32", "12.2.0-14+deb12u1+25.2+b2")):
            with self.subTest(program=program):
                carried = inside(self.document, program)
                self.assertEqual(sorted(carried), sorted([runtime, compiler]))
                self.assertEqual(carried[runtime]["version"], runtime_version)
                self.assertEqual(carried[runtime]["licenses"], [{"license": {"id": "ZPL-2.1"}}])
                self.assertEqual(carried[compiler]["version"], compiler_version)
                self.assertEqual(carried[compiler]["licenses"],
                                 [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}])
                self.assertNotIn("system:glibc", depends(self.document)[program])

    def test_every_reference_is_to_a_component_of_the_document(self):
        known = set(components(self.document)) | {"codepages"}
        for ref, on in depends(self.document).items():
            self.assertIn(ref, known)
            self.assertLessEqual(set(on), known, ref)
        self.assertEqual(set(depends(self.document)), known)

    def test_a_file_of_no_known_kind_is_listed_with_its_sum_alone(self):
        # Of no known name, or of an architecture that no program is built for.
        for name in ("codepages-1.2.3-test.zip", "codepages-1.2.3-1.ppc64le.rpm", "codepages_1.2.3_ppc64el.deb",
                     "codepages-1.2.3-linux-riscv64.tar.gz", "codepages-1.2.3-win128.zip"):
            with self.subTest(name=name):
                document = sbom.bill(sample(), RECORD_NAME, {**FILES, name: sha("e")}, HELD)
                self.assertEqual(depends(document)[f"file:{name}"], [])
                self.assertEqual(components(document)[f"file:{name}"]["hashes"][0]["content"], sha("e"))

    def test_every_deb_package_names_its_debian_release_and_its_source_where_another(self):
        purls = {component["purl"] for component in components(self.document).values() if "purl" in component}
        self.assertEqual(purls, {
            "pkg:deb/debian/musl-dev@1.2.5-3.1~deb13u1?arch=amd64&distro=debian-13&upstream=musl",
            "pkg:deb/debian/musl-dev@1.2.5-3.1~deb13u1?arch=arm64&distro=debian-13&upstream=musl",
            "pkg:deb/debian/musl-dev@1.2.5-3.1~deb13u1?arch=armhf&distro=debian-13&upstream=musl",
            "pkg:deb/debian/libgcc-12-dev@12.2.0-14%2Bdeb12u1?distro=debian-12&upstream=gcc-12",
            "pkg:deb/debian/libgcc-12-dev-arm64-cross@12.2.0-14cross1?distro=debian-12&upstream=gcc-12-cross",
            "pkg:deb/debian/libgcc-12-dev-armhf-cross@12.2.0-14cross2?distro=debian-12&upstream=gcc-12-cross",
            "pkg:deb/debian/gcc-mingw-w64-x86-64-win32@12.2.0-14%2Bdeb12u1%2B25.2%2Bb1"
            "?distro=debian-12&upstream=gcc-mingw-w64",
            "pkg:deb/debian/gcc-mingw-w64-i686-win32@12.2.0-14%2Bdeb12u1%2B25.2%2Bb2"
            "?distro=debian-12&upstream=gcc-mingw-w64",
            "pkg:deb/debian/mingw-w64-x86-64-dev@10.0.0-3?distro=debian-12&upstream=mingw-w64",
            "pkg:deb/debian/mingw-w64-i686-dev@10.0.0-4?distro=debian-12&upstream=mingw-w64",
        })

    def test_a_package_whose_source_has_its_name_and_an_older_record_name_less(self):
        # A package built from a source of its own name, and a record made
        # before the release and the sources were recorded, which a check
        # still reads.
        same_name = sample()
        same_name.sysroot = [replace(deb, source="musl-dev") if deb.name == "musl-dev" else deb
                             for deb in same_name.sysroot]
        same_name.sources = dict(same_name.sources, **{"libgcc-12-dev": "libgcc-12-dev"})
        older = sample()
        older.distro, older.sources = "", {}
        older.sysroot = [replace(deb, suite="", source="") for deb in older.sysroot]
        for changed, program, name, expected in (
                (same_name, "program:static-amd64", "musl-dev",
                 "pkg:deb/debian/musl-dev@1.2.5-3.1~deb13u1?arch=amd64&distro=debian-13"),
                (same_name, "program:glibc-amd64", "libgcc-12-dev",
                 "pkg:deb/debian/libgcc-12-dev@12.2.0-14%2Bdeb12u1?distro=debian-12"),
                (older, "program:static-amd64", "musl-dev", "pkg:deb/debian/musl-dev@1.2.5-3.1~deb13u1?arch=amd64"),
                (older, "program:glibc-amd64", "libgcc-12-dev", "pkg:deb/debian/libgcc-12-dev@12.2.0-14%2Bdeb12u1")):
            with self.subTest(expected=expected):
                self.assertEqual(inside(sbom.bill(changed, RECORD_NAME, FILES, HELD), program)[name]["purl"],
                                 expected)

    def test_each_program_is_named_by_its_own_sha256(self):
        found = components(self.document)
        for name, digest in HELD.items():
            with self.subTest(name=name):
                (program,) = depends(self.document)[f"file:{name}"]
                self.assertEqual(found[program]["hashes"], [{"alg": "SHA-256", "content": digest}])
        self.assertEqual(depends(self.document)["file:codepages_1.2.3_amd64.deb"],
                         depends(self.document)["file:codepages-1.2.3-1.x86_64.rpm"])

    def test_a_deb_and_an_rpm_whose_programs_differ_are_two_programs(self):
        held = {**HELD, "codepages-1.2.3-1.x86_64.rpm": sha("9c")}
        document = sbom.bill(sample(), RECORD_NAME, FILES, held)
        found, on = components(document), depends(document)
        self.assertEqual(on["file:codepages_1.2.3_amd64.deb"], ["program:glibc-amd64-deb"])
        self.assertEqual(on["file:codepages-1.2.3-1.x86_64.rpm"], ["program:glibc-amd64-rpm"])
        self.assertEqual(found["program:glibc-amd64-deb"]["hashes"][0]["content"], sha("1a"))
        self.assertEqual(found["program:glibc-amd64-rpm"]["hashes"][0]["content"], sha("9c"))
        self.assertNotIn("program:glibc-amd64", found)
        self.assertEqual(on["file:codepages-1.2.3-1.aarch64.rpm"], ["program:glibc-arm64"])
        for ref in ("program:glibc-amd64-deb", "program:glibc-amd64-rpm"):
            self.assertIn("libgcc-12-dev", inside(document, ref))
            self.assertIn("system:glibc", on[ref])
        self.assertEqual(self.unique_refs(document), [])
        self.assertEqual(SchemaTest.validate(self, document).returncode, 0)

    @staticmethod
    def unique_refs(document):
        """The bom-refs that the document gives more than once, the
        metadata's component's among them."""
        refs = [document["metadata"]["component"]["bom-ref"]]

        def walk(listed):
            for component in listed:
                refs.append(component["bom-ref"])
                walk(component.get("components", []))
        walk(document["components"])
        return sorted({ref for ref in refs if refs.count(ref) > 1})

    def test_every_bom_ref_is_given_once(self):
        self.assertEqual(self.unique_refs(self.document), [])

    def test_a_program_of_another_package_is_refused_without_its_sum(self):
        held = {name: digest for name, digest in HELD.items() if name != "codepages-1.2.3-win64.zip"}
        with self.assertRaisesRegex(Failure, "the program in codepages-1.2.3-win64.zip"):
            sbom.bill(sample(), RECORD_NAME, FILES, held)

    def test_no_glibc_without_a_program_that_loads_it(self):
        files = {name: digest for name, digest in FILES.items() if not name.endswith((".deb", ".rpm"))}
        document = sbom.bill(sample(), RECORD_NAME, files, HELD)
        self.assertNotIn("system:glibc", components(document))
        self.assertNotIn("system:glibc", {ref for on in depends(document).values() for ref in on})


class ReproducibleTest(unittest.TestCase):
    def test_same_record_same_bytes_and_no_time_but_the_records(self):
        first = sbom.format_bill(sbom.bill(sample(), RECORD_NAME, FILES, HELD))
        self.assertEqual(first, sbom.format_bill(sbom.bill(sample(), RECORD_NAME, dict(reversed(FILES.items())), HELD)))
        document = json.loads(first)
        self.assertEqual(document["metadata"]["timestamp"], "2023-11-14T22:13:20Z")
        self.assertTrue(first.endswith("}\n"))

    def test_the_time_is_utc_in_any_time_zone(self):
        # Twelve hours, or thirteen, from UTC: a local time would show.
        self.addCleanup(time.tzset)
        self.addCleanup(os.environ.__setitem__, "TZ", os.environ.get("TZ", "UTC"))
        os.environ["TZ"] = "Pacific/Auckland"
        time.tzset()
        self.assertNotEqual(time.localtime(1700000000).tm_hour, time.gmtime(1700000000).tm_hour)
        document = sbom.bill(sample(), RECORD_NAME, FILES, HELD)
        self.assertEqual(document["metadata"]["timestamp"], "2023-11-14T22:13:20Z")

    def test_the_serial_number_follows_the_records_sum(self):
        serial = sbom.bill(sample(), RECORD_NAME, FILES, HELD)["serialNumber"]
        self.assertRegex(serial, r"^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        other = sbom.bill(sample(), RECORD_NAME, {**FILES, RECORD_NAME: sha("f")}, HELD)["serialNumber"]
        self.assertNotEqual(serial, other)
        changed_package = sbom.bill(sample(), RECORD_NAME, {**FILES, "codepages-1.2.3-win32.zip": sha("f")}, HELD)
        self.assertEqual(serial, changed_package["serialNumber"])


class PurlTest(unittest.TestCase):
    def test_the_qualifiers_are_sorted_by_key_and_only_those_given(self):
        self.assertEqual(sbom.purl("musl-dev", "1.2.5-3.1~deb13u1", "amd64", "debian-13", "musl"),
                         "pkg:deb/debian/musl-dev@1.2.5-3.1~deb13u1?arch=amd64&distro=debian-13&upstream=musl")
        self.assertEqual(sbom.purl("libgcc-12-dev", "12.2.0-14", "", "debian-12", "gcc-12"),
                         "pkg:deb/debian/libgcc-12-dev@12.2.0-14?distro=debian-12&upstream=gcc-12")
        self.assertEqual(sbom.purl("musl", "1.2.5-3.1", "armhf", "debian-13"),
                         "pkg:deb/debian/musl@1.2.5-3.1?arch=armhf&distro=debian-13")

    def test_the_version_is_percent_encoded(self):
        for name, version, arch, expected in (
                ("musl-dev", "1.2.5-3.1~deb13u1", "armhf", "pkg:deb/debian/musl-dev@1.2.5-3.1~deb13u1?arch=armhf"),
                ("libgcc-12-dev", "12.2.0-14+deb12u1", "", "pkg:deb/debian/libgcc-12-dev@12.2.0-14%2Bdeb12u1"),
                ("zlib1g", "1:1.2.13.dfsg-1", "arm64", "pkg:deb/debian/zlib1g@1%3A1.2.13.dfsg-1?arch=arm64")):
            with self.subTest(version=version):
                self.assertEqual(sbom.purl(name, version, arch), expected)


class RefusedTest(unittest.TestCase):
    def test_a_record_that_cannot_name_what_a_program_carries_is_refused(self):
        without_musl = sample()
        without_musl.sysroot = [deb for deb in without_musl.sysroot if deb.arch != "armhf"]
        two_compilers = sample()
        two_compilers.installed.append(record.Package("libgcc-13-dev", "13.1.0-1"))
        no_mingw = sample()
        no_mingw.installed = [package for package in no_mingw.installed
                              if package.name != "mingw-w64-i686-dev"]
        for broken, message in ((without_musl, "names not one package of musl for armhf: none"),
                                (two_compilers, "libgcc for amd64: libgcc-12-dev libgcc-13-dev"),
                                (no_mingw, "mingw-w64's runtime for i686: none")):
            with self.subTest(message=message), self.assertRaisesRegex(Failure, message):
                sbom.bill(broken, RECORD_NAME, FILES, HELD)

    def test_the_records_sum_is_needed(self):
        files = {name: digest for name, digest in FILES.items() if name != RECORD_NAME}
        with self.assertRaisesRegex(Failure, RECORD_NAME):
            sbom.bill(sample(), RECORD_NAME, files, HELD)


class SchemaTest(unittest.TestCase):
    def validate(self, document):
        with tempfile.NamedTemporaryFile("w", suffix=".cdx.json", delete=False) as file:
            file.write(sbom.format_bill(document))
        self.addCleanup(os.unlink, file.name)
        result = subprocess.run([VALIDATE, file.name], text=True, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, check=False)
        if result.returncode == 77:
            self.skipTest(result.stdout.strip())
        return result

    def test_the_document_is_valid_cyclonedx_1_6(self):
        result = self.validate(sbom.bill(sample(), RECORD_NAME, FILES, HELD))
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_the_schema_refuses_what_is_not(self):
        document = sbom.bill(sample(), RECORD_NAME, FILES, HELD)
        document["serialNumber"] = "urn:uuid:not-a-uuid"
        document["components"][0]["hashes"][0]["alg"] = "SHA256"
        document["metadata"]["component"]["licenses"] = [{"license": {"id": "Not-A-Licence"}}]
        result = self.validate(document)
        self.assertEqual(result.returncode, 1)
        for place in ("serialNumber", "components/0/hashes/0/alg", "metadata/component/licenses:"):
            self.assertIn(f": {place}", result.stdout)


if __name__ == "__main__":
    unittest.main()
