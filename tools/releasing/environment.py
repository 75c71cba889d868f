"""The environment that every build of a release runs in."""

import os

# What CMake takes from the environment on its first run (compilers, flags,
# generator, build type, toolchain) and what gcc takes at every run (search
# paths). On a machine that sets any of them, the packages would come out
# different.
BUILD_SETTINGS = (
    "CC", "CXX", "RC", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "RCFLAGS",
    "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "GCC_EXEC_PREFIX",
    "COMPILER_PATH",
    "CMAKE_GENERATOR", "CMAKE_GENERATOR_PLATFORM", "CMAKE_GENERATOR_TOOLSET",
    "CMAKE_GENERATOR_INSTANCE", "CMAKE_BUILD_TYPE", "CMAKE_CONFIGURATION_TYPES",
    "CMAKE_TOOLCHAIN_FILE", "CMAKE_PREFIX_PATH", "CMAKE_INSTALL_PREFIX",
    "CMAKE_INSTALL_MODE", "DESTDIR", "LANGUAGE",
)


def clean():
    """Nothing of the caller's environment may change what the build makes:
    neither the build settings above, nor the locale, the time zone (ZIP
    file times are local times) or the umask (CPack makes the members of a
    .deb with it)."""
    for name in BUILD_SETTINGS:
        os.environ.pop(name, None)
    os.environ["LC_ALL"] = "C.UTF-8"
    os.environ["TZ"] = "UTC"
    os.umask(0o022)
