# Read by CPack for each package it makes: the program's files go in every
# package, with the documents of the package's own format.
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
if(CPACK_CODEPAGES_UNNAMED_ARCH AND CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
    message(FATAL_ERROR "no ${CPACK_GENERATOR} package architecture for ${CPACK_CODEPAGES_UNNAMED_ARCH}")
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL Unspecified debian)
elseif(CPACK_GENERATOR STREQUAL "RPM")
    set(CPACK_RPM_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL Unspecified rpm)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
    # Both components installed into one tree, not archived one after the
    # other, which would list each folder they share once for each.
    list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build)
    set(CPACK_INSTALL_CMAKE_PROJECTS "${build};codepages;Unspecified;/" "${build};codepages;tarball;/")
    set(CPACK_PACKAGE_FILE_NAME
        "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-linux-${CPACK_CODEPAGES_TARBALL_ARCH}")
endif()
