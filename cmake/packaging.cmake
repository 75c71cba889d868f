# Packages, made with CPack from an installed tree: a Debian package of the
# Linux program (cpack --preset deb) and a .zip of the Windows program
# (cpack --preset windows-zip).
set(CPACK_PACKAGE_NAME codepages)
set(CPACK_PACKAGE_VENDOR "codepages maintainers")
set(CPACK_PACKAGE_CONTACT "codepages maintainers <maintainers@users.noreply.c-seed-28d17f10.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "codepages prints the ANSI and OEM code pages the system is set to, as one\n"
    "line a script can read, such as 1252-437. On Linux the numbers are those\n"
    "Windows would report for the machine's system-wide locale.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends: from dpkg-shlibdeps

include(CPack)
