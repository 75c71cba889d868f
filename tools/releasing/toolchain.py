"""Which Debian packages shaped a build: the packages of the files that went
into it, and of what those need to run.

The files are found from what the build ran and read, never from a list kept
by hand: the programs that the release ran, CPack's packaging tools, each
build tree's compiler with the programs it runs and its binutils, the
interpreters of those that are scripts, the headers in the compilers'
dependency files, the start files and libraries that the linkers take by
default, and the shared libraries that each of those programs loads. Files
in a sysroot are not the machine's: the list of the .debs it was made from
names them.
"""

import glob
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

from . import dpkg, programs
from .messages import step

# The programs that each compiler runs, asked with -print-prog-name.
COMPILER_PARTS = ("cc1plus", "cc1", "collect2", "lto-wrapper", "as", "ld")


@dataclass(frozen=True)
class BuildTree:
    """What CMake found and chose for one build tree of the source."""
    compiler: str                       # the C++ compiler
    resource_compiler: str = ""         # windres, for Windows
    tools: tuple = ()                   # the archiver, linker, strip and make
    sysroot: str = ""                   # CMAKE_SYSROOT
    flags: tuple = ()                   # the compile and link flags of every target


def _cmake_set(path, variable):
    """The value of set(variable "...") in a file CMake wrote, or ""."""
    try:
        with open(path, encoding="utf-8") as file:
            found = re.search(rf'^set\({variable} "(.*)"\)$', file.read(), re.M)
    except OSError:
        return ""
    return found.group(1) if found else ""


def _cache(path):
    """The entries of a CMakeCache.txt, as {name: value}."""
    entries = {}
    with open(path, encoding="utf-8") as cache:
        for line in cache:
            found = re.fullmatch(r"([A-Za-z0-9_]+):[A-Z]+=(.*)", line.rstrip("\n"))
            if found:
                entries[found.group(1)] = found.group(2)
    return entries


def build_trees(source):
    """The build trees that the workflow presets made under source/build."""
    trees = []
    for cache_path in sorted(glob.glob(f"{source}/build/*/CMakeCache.txt")):
        tree = os.path.dirname(cache_path)
        cache = _cache(cache_path)
        compiler = ""
        for found in sorted(glob.glob(f"{tree}/CMakeFiles/*/CMakeCXXCompiler.cmake")):
            compiler = _cmake_set(found, "CMAKE_CXX_COMPILER") or compiler
        resource = ""
        for found in sorted(glob.glob(f"{tree}/CMakeFiles/*/CMakeRCCompiler.cmake")):
            resource = _cmake_set(found, "CMAKE_RC_COMPILER") or resource
        tools = tuple(cache[name] for name in
                      ("CMAKE_AR", "CMAKE_RANLIB", "CMAKE_LINKER", "CMAKE_STRIP", "CMAKE_MAKE_PROGRAM")
                      if cache.get(name, "").startswith("/"))
        sysroot = cache.get("CMAKE_SYSROOT", "")
        flags = tuple(" ".join(cache.get(name, "") for name in
                               ("CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS")).split())
        if compiler:
            trees.append(BuildTree(compiler, resource, tools, sysroot, flags))
    return trees


def _compiler_options(tree):
    """The options that make the tree's compiler link as its build does."""
    return ((f"--sysroot={tree.sysroot}",) if tree.sysroot else ()) + tree.flags


def used_programs(build_programs, made, trees):
    """The paths of the programs that the build ran: those that the release
    itself ran (build_programs, with the interpreter this tool runs under),
    CPack's packaging tools for the packages made, and each build tree's
    compiler, the programs that it runs, its resource compiler and tools,
    and the linker that its flags choose, if any."""
    names = list(build_programs) + [sys.executable]
    # CPack runs dpkg-shlibdeps for a .deb's Depends and rpmbuild for an RPM.
    if any(path.endswith(".deb") for path in made):
        names.append("dpkg-shlibdeps")
    if any(path.endswith(".rpm") for path in made):
        names.append("rpmbuild")
    for compiler in sorted({tree.compiler for tree in trees}):
        names.append(compiler)
        for part in COMPILER_PARTS:
            names.append(programs.output(compiler, f"-print-prog-name={part}").strip())
    for tree in trees:
        if tree.resource_compiler:
            names.append(tree.resource_compiler)
        names += tree.tools
        # A linker that the flags choose in place of the compiler's own, as
        # the compiler finds it: by its name.
        if "-fuse-ld=lld" in tree.flags:
            names.append("ld.lld")
    return sorted({path for path in map(programs.path_of, names) if path})


def interpreters(paths):
    """The interpreters of the scripts among paths: /usr/bin/perl for
    #!/usr/bin/perl, and the program that #!/usr/bin/env runs."""
    found = []
    for path in paths:
        try:
            with open(path, "rb") as file:
                line = file.readline(512).decode("utf-8", "replace")
        except OSError:
            continue
        if not line.startswith("#!"):
            continue
        words = line[2:].split()
        if not words:
            continue
        if words[0].endswith("/env") and len(words) > 1:
            program = programs.path_of(words[1])
            if program:
                found.append(program)
        elif words[0].startswith("/"):
            found.append(words[0])
    return found


def real_files(paths, own):
    """The real paths of those of paths that exist, but for those under own
    (this run's folder, such as the unpacked source), sorted."""
    own = os.path.realpath(own) + "/"
    real = {os.path.realpath(path) for path in paths if os.path.exists(path)}
    return sorted(path for path in real if not path.startswith(own))


def links(paths):
    """The symbolic links among paths, and those they lead through (such as
    /usr/bin/c++, /etc/alternatives/c++, /usr/bin/g++), with ./ and ../
    resolved, sorted."""
    found = set()
    for path in paths:
        if not os.path.exists(path):
            continue
        path = os.path.normpath(os.path.abspath(path))
        while os.path.islink(path):
            found.add(path)
            path = os.path.normpath(os.path.join(os.path.dirname(path), os.readlink(path)))
    return sorted(found)


def compiled_headers(source):
    """The files that the compilers read, from the dependency files of every
    object they made."""
    files = set()
    for depfile in glob.glob(f"{source}/build/**/CMakeFiles/**/*.d", recursive=True):
        with open(depfile, encoding="utf-8", errors="replace") as file:
            for word in file.read().replace("\\", " ").split():
                word = word.removesuffix(":")
                if word.startswith("/"):
                    files.add(word)
    return files


def _link_inputs(compiler, options, words, root=""):
    """The files that the linker inputs words stand for, as the compiler
    finds them: a path is itself (within root, for a linker script of a
    sysroot, as the linker takes it), -lNAME the library libNAME.so or
    libNAME.a, and a bare library name the file of that name."""
    # The linker looks in the folders of -L first, then where the compiler
    # tells it to.
    folders = [option[2:] for option in options if option.startswith("-L")]

    def find(name):
        for folder in folders:
            if os.path.exists(os.path.join(folder, name)):
                return os.path.join(folder, name)
        return programs.output(compiler, *options, f"-print-file-name={name}").strip()

    def library(name):
        # In each folder of -L, as the linker looks, the shared library before
        # the archive, and the first folder with either ends the search: a
        # static build's -L folder of archives (musl's libc.a) hides the
        # shared libraries of the same name further on.
        for folder in folders:
            for file in (f"lib{name}.so", f"lib{name}.a"):
                if os.path.exists(os.path.join(folder, file)):
                    return [os.path.join(folder, file)]
        return [find(f"lib{name}.so"), find(f"lib{name}.a")]

    files = []
    for word in words:
        if word.startswith("/"):
            files.append(root + word)
        elif word.startswith("-l"):
            files += library(word[2:])
        elif word.startswith("lib"):
            files.append(find(word))
    return files


_LD_SCRIPT_INPUTS = re.compile(r"^ *(?:GROUP|INPUT) *\((.*)\)$", re.M)


def default_link_inputs(trees, work):
    """The start files, linker plugin and libraries that each build tree's
    compiler links a program with by default: the absolute paths and the -l
    libraries of the link command that it would run, and what the linker
    scripts among them (libc.so, libgcc_s.so) name in turn."""
    files = set()
    for compiler, sysroot, options in sorted({(tree.compiler, tree.sysroot, _compiler_options(tree))
                                              for tree in trees}):
        probe = subprocess.run(
            [compiler, *options, "-###", "-x", "c++", "/dev/null", "-o", f"{work}/link-probe"],
            text=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, check=False).stdout
        words = []
        for line in probe.splitlines():
            if re.search(r'(collect2|ld)(\.[a-z]+)?"? ', line):
                words += line.replace('"', "").split(" ")
        for path in _link_inputs(compiler, options, words):
            files.add(path)
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as file:
                if b"GNU ld script" not in file.read(512):
                    continue
            with open(path, encoding="utf-8", errors="replace") as file:
                script = file.read()
            root = sysroot if sysroot and path.startswith(sysroot + "/") else ""
            for inputs in _LD_SCRIPT_INPUTS.findall(script):
                named = inputs.replace("(", " ").replace(")", " ").split()
                files.update(_link_inputs(compiler, options, named, root))
    return {path for path in files if path.startswith("/")}


def shared_libraries(paths):
    """The shared libraries that the ELF programs among paths load: their
    own, not those that the caller may preload into every program."""
    elves = []
    for path in paths:
        try:
            with open(path, "rb") as file:
                if file.read(4) == b"\x7fELF":
                    elves.append(path)
        except OSError:
            pass
    libraries = set()
    for chunk in programs.in_chunks(elves):
        listing = programs.quiet_output("ldd", "--", *chunk,
                                        env=programs.without({"LD_PRELOAD"}))
        for line in listing.splitlines():
            words = line.split()
            if len(words) >= 3 and words[1] == "=>" and words[2].startswith("/"):
                libraries.add(words[2])
            elif len(words) >= 2 and words[0].startswith("/") and words[1].startswith("("):
                libraries.add(words[0])
    return sorted(libraries)


def outside(paths, sysroots):
    """Those of paths that are in none of sysroots."""
    roots = tuple(os.path.realpath(root) + "/" for root in sysroots)
    return [path for path in paths
            if not roots or not os.path.realpath(path).startswith(roots)]


@dataclass
class Used:
    """What a build used: the packages of this machine, as (name, arch,
    version), sorted, and the sysroots it was built against."""
    packages: list = field(default_factory=list)
    sysroots: list = field(default_factory=list)


def used_by_build(source, build_programs, made, work):
    """What shaped the build of source: the sysroots it used, and each
    package of this machine that did: the packages of the files that went
    into it, what the packages of its programs and libraries depend on to
    run (CMake's modules, rpm's macros, libmagic's file types), and the C
    libraries of other architectures whose symbols files gave the Debian
    packages their Depends. made lists the packages the build made;
    build_programs names the programs it ran."""
    trees = build_trees(source)
    sysroots = sorted({tree.sysroot for tree in trees if tree.sysroot})
    commands = used_programs(build_programs, made, trees)
    ran = real_files(commands + interpreters(commands), work)
    libraries = shared_libraries(ran)
    files = outside(sorted(set(commands) | set(ran) | set(libraries)
                           | compiled_headers(source) | default_link_inputs(trees, work)),
                    sysroots)

    held, unowned = dpkg.owners(real_files(files, work))
    # A link and the file it leads to can be of two packages, such as
    # libstdc++.so of the C++ library's development package.
    held_by_links, _ = dpkg.owners(links(files))
    running, _ = dpkg.owners(real_files(ran + libraries, work))
    installed = dpkg.installed()
    packages = dpkg.qualified(held | held_by_links)
    packages |= dpkg.first_installed(dpkg.relations(dpkg.qualified(running)), dpkg.architecture(),
                                     installed)
    for deb in (path for path in made if path.endswith(".deb")):
        packages |= dpkg.first_installed(dpkg.deb_field(deb, "Depends").split(","),
                                         dpkg.deb_field(deb, "Architecture"), installed)
    for path in unowned:
        step(f"note: {path} belongs to no Debian package; the record cannot name it")
    return Used(dpkg.versions(packages), sysroots)
