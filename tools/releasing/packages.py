"""Building every package of a release from its tarball: the one path that
both making a release and checking one take, so that what is released is
what the tarball builds and no earlier build tree can leak into it."""

import json
import os
import re
import shutil
import subprocess

from . import dpkg, record, source_packages, sums, sysroot, toolchain, windows_manifests
from .messages import Failure, say, show, step

# The line by which CPack names each package it made.
_GENERATED = re.compile(r"^CPack: - package: (.*) generated\.$", re.M)


def package_presets(presets_file):
    """The workflow presets of a CMakePresets.json that make a package (those
    with a package step), in the file's order: the packages of a release."""
    with open(presets_file, encoding="utf-8") as file:
        presets = json.load(file)
    return [workflow["name"] for workflow in presets.get("workflowPresets", [])
            if any(step.get("type") == "package" for step in workflow.get("steps", []))]


def sources_of_another_name(installed, sources):
    """The source of each package of installed ({name:arch: Package}) whose
    source, as sources gives it ({name:arch: source}), has another name
    than the package, by the package's name as the record gives it: the
    record's Installed-Build-Sources."""
    return {installed[qualified].qualified_name: source for qualified, source in sources.items()
            if qualified in installed and source != installed[qualified].name}


def packages_from_tarball(tarball, version, out, work, ran, commit="", upstream=None):
    """Builds every package of the source in tarball, of version, into the
    folder out, the source packages among them, and writes there the
    record of the build; returns the
    record. The packages are made under fakeroot, so that the files in them
    belong to root whoever builds them, as in every Debian package; a ZIP
    archive, for one, keeps the owner of each file. ran names the programs
    that the caller ran to make the tarball, for the record; commit is the
    commit it came from, where it came from git; upstream, the tarball's
    signature and key (source_packages.Upstream) that the source packages
    carry, where it is signed."""
    unpacked = os.path.join(work, "unpacked")
    shutil.rmtree(unpacked, ignore_errors=True)
    os.mkdir(unpacked)
    subprocess.run(["tar", "-xzf", tarball, "-C", unpacked], check=True, stdin=subprocess.DEVNULL)
    source = os.path.join(unpacked, f"codepages-{version}")
    name = os.path.basename(tarball)
    if not os.path.isfile(os.path.join(source, "CMakePresets.json")):
        raise Failure(f"{name} holds no codepages-{version}/CMakePresets.json")

    presets = package_presets(os.path.join(source, "CMakePresets.json"))
    if not presets:
        raise Failure(f"no workflow preset of {name} makes a package")
    # The sysroots that the source pins, made or found before anything is
    # built: a .deb that is not the pinned one stops the build here.
    try:
        sysroot.pinned_sysroots(source)
    except Failure as failure:
        raise Failure(f"{failure}; nothing was built") from None
    # The source packages first, from the tarball as it is, each where the
    # tarball holds its packaging: one of a release made before they came
    # holds none, and that release has none to check.
    step("source packages")
    made = []
    if os.path.isdir(os.path.join(source, source_packages.DEBIAN_PACKAGING)):
        made += source_packages.make_debian(tarball, version, out, work, upstream)
    else:
        say(f"{name} holds no {source_packages.DEBIAN_PACKAGING}: no Debian source package is made from it")
    if os.path.isfile(os.path.join(source, source_packages.RPM_SPEC)):
        made.append(source_packages.make_srpm(tarball, version, out, work, upstream))
    else:
        say(f"{name} holds no {source_packages.RPM_SPEC}: no source RPM is made from it")
    for preset in presets:
        if not re.fullmatch(r"[A-Za-z0-9_.-]+", preset):
            raise Failure(f"a preset of {name} has an unusable name: {preset}")
        step(preset)
        build = subprocess.run(["fakeroot", "cmake", "--workflow", "--preset", preset],
                               cwd=source, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, check=False)
        if build.returncode != 0:
            show(build.stdout)
            raise Failure(f"cmake --workflow --preset {preset} failed")
        generated = _GENERATED.findall(build.stdout)
        if not generated:
            show(build.stdout)
            raise Failure(f"cmake --workflow --preset {preset} made no package")
        for path in generated:
            package = os.path.basename(path)
            if not os.path.isfile(path):
                raise Failure(f"{preset}: CPack reported {path}, which is not there")
            if os.path.exists(os.path.join(out, package)):
                raise Failure(f"{preset}: {package} is made twice")
            shutil.copy(path, out)
            made.append(os.path.join(out, package))

    # The manifests of Windows' package managers, of the .zips just built.
    made_manifests = windows_manifests.manifests(source, version, int(os.environ["SOURCE_DATE_EPOCH"]), out,
                                                  sums.sha256)
    if made_manifests:
        step("winget's and Scoop's manifests")
    else:
        say(f"{name} names no HOMEPAGE_URL in its CMakeLists.txt: no winget or Scoop manifest is made from it")
    for path, data in made_manifests.items():
        os.makedirs(os.path.dirname(os.path.join(out, path)), exist_ok=True)
        with open(os.path.join(out, path), "wb") as file:
            file.write(data)
        made.append(os.path.join(out, path))

    record_name = record.file_name(version)
    step(record_name)
    build_arch = dpkg.architecture()
    used = toolchain.used_by_build(source, list(ran) + ["tar", "gzip", "cmake", "fakeroot"]
                                   + list(source_packages.PROGRAMS), made, work)
    installed = {f"{name}:{arch}": record.machine_package(name, arch, version, build_arch)
                 for name, arch, version in used.packages}
    sources = sources_of_another_name(installed, dpkg.sources(installed))
    the_record = record.Record(
        version=version, source_date_epoch=os.environ["SOURCE_DATE_EPOCH"],
        build_architecture=build_arch, commit=commit,
        installed=list(installed.values()),
        sysroot=[deb for root in used.sysroots for deb in sysroot.recorded_debs(root)],
        distro=dpkg.distro(), sources=sources)
    with open(os.path.join(out, record_name), "w", encoding="utf-8") as file:
        file.write(record.format_record(the_record))
    return the_record
