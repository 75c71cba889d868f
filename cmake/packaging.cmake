# Packages, made with CPack from an installed tree: a Debian package, an RPM
# and a plain tarball of the Linux program (cpack --preset deb, --preset rpm,
# --preset tarball), and a .zip of the Windows program (cpack --preset
# windows-zip).
set(CPACK_PACKAGE_NAME codepages)
set(CPACK_PACKAGE_VENDOR "codepages maintainers")
set(CPACK_PACKAGE_CONTACT "codepages maintainers <maintainers@users.noreply.c-seed-28d17f10.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "codepages prints the ANSI and OEM code pages the system is set to, as one\n"
    "line a script can read, such as 1252-437. On Linux the numbers are those\n"
    "of a Windows set to the machine's language, such as 1251-866 for Russian.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
# Directories that the install makes have the usual modes, whatever the
# umask of whoever builds the packages.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(NOT WIN32)
    # What each package format asks for besides the program: Debian's
    # copyright file and changelog, and the licence where RPM systems keep it.
    # Only the packages install them, each its own.
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
    add_custom_command(OUTPUT changelog.gz
        COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian.changelog > changelog.gz
        DEPENDS packaging/debian.changelog
        VERBATIM)
    add_custom_target(debian_changelog ALL DEPENDS changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${docdir}
        COMPONENT debian EXCLUDE_FROM_ALL)
    install(FILES packaging/debian/copyright DESTINATION ${docdir}
        COMPONENT debian EXCLUDE_FROM_ALL)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME}
        COMPONENT rpm EXCLUDE_FROM_ALL)
    # The plain tarball's folder is laid out as a prefix (bin, share/man),
    # to unpack into ~/.local or /usr/local; what to read and the licence
    # go where such a prefix keeps them.
    install(FILES README.md LICENSE DESTINATION ${docdir}
        COMPONENT tarball EXCLUDE_FROM_ALL)
    if(CODEPAGES_MUSL)
        # The static program carries musl, whose licence asks that its
        # notice go with it: Debian's copyright file of the pinned musl-dev.
        install(FILES ${CMAKE_SYSROOT}/usr/share/doc/musl-dev/copyright DESTINATION ${docdir}
            RENAME musl-copyright COMPONENT tarball EXCLUDE_FROM_ALL)
    endif()
    # Chooses those files by the package being made.
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-components.cmake)
endif()

# A cross build names its packages' architecture, in each format's own
# words; a native one leaves that to dpkg and rpmbuild. The plain tarballs
# take the machine's name for it (uname -m), but Debian's for 32-bit ARM,
# which names the ABI the program needs. A cross build for another
# processor, as a distribution makes for each of its architectures, builds
# and installs the program all the same; only a .deb or an RPM of ours,
# which could not name its architecture, is refused when cpack makes one.
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
        set(CPACK_RPM_PACKAGE_ARCHITECTURE x86_64)
    elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
        set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
        set(CPACK_RPM_PACKAGE_ARCHITECTURE armv7hl)
        set(CPACK_CODEPAGES_TARBALL_ARCH armhf)
    else()
        set(CPACK_CODEPAGES_UNNAMED_ARCH ${CMAKE_SYSTEM_PROCESSOR})
    endif()
endif()
if(NOT CPACK_CODEPAGES_TARBALL_ARCH)
    set(CPACK_CODEPAGES_TARBALL_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends: from dpkg-shlibdeps

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)  # name-version-release.arch.rpm
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# No /usr/lib/.build-id links: the package holds the program and its
# documents, nothing for debuggers. The package is the same wherever and
# whenever it is built: no host name, the build time and the files' times
# from SOURCE_DATE_EPOCH where that is set, and a payload compressed in one
# thread, which makes the same bytes on any number of processors.
string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
    "%define packager ${CPACK_PACKAGE_CONTACT}"
    "%define _build_id_links none"
    "%define _buildhost reproducible"
    "%define use_source_date_epoch_as_buildtime 1"
    "%define clamp_mtime_to_source_date_epoch 1"
    "%define _binary_payload w9.xzdio")
# The RPM's changelog is the RPM spec's, which the source RPM carries too.
set(spec ${PROJECT_SOURCE_DIR}/packaging/rpm/codepages.spec)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${spec})
file(READ ${spec} spec_text)
string(FIND "${spec_text}" "\n%changelog\n" changelog_at)
if(changelog_at EQUAL -1)
    message(FATAL_ERROR "${spec} has no %changelog")
endif()
math(EXPR changelog_at "${changelog_at} + 12")  # past "\n%changelog\n"
string(SUBSTRING "${spec_text}" ${changelog_at} -1 rpm_changelog)
file(WRITE ${PROJECT_BINARY_DIR}/rpm.changelog "${rpm_changelog}")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm.changelog)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/${PROJECT_NAME}/LICENSE")
# Directories that the system's own packages own.
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/licenses)

include(CPack)
