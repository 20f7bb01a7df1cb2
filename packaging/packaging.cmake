# Install rules, and the CPack settings of the release packages that scripts/release.sh builds.
#
# Three layouts of the same files, as install components:
#   Program, Manual, Documents,  `cmake --install`: bin/, share/man/man1/, share/doc/bulkjoin/, and
#   Desktop                      the desktop entry, its icon and the deck's file type in
#                                share/applications/, share/icons/ and share/mime/
#   Archive                      the zip and the tarball: every file in one folder
#   Debian                       what the .deb adds to Program, Documents and Desktop: the
#                                manual page and the changelogs gzipped, the copyright file in
#                                Debian's form, and lintian's overrides
# Archive and Debian are left out of a plain `cmake --install`; the CPack options file picks the
# components of each package.

# The documents go to share/doc/bulkjoin, not to the project name's letter case.
set(CMAKE_INSTALL_DOCDIR "share/doc/bulkjoin" CACHE PATH "Documentation (share/doc/bulkjoin)")
include(GNUInstallDirs)

# The project has no mail address yet: .invalid is the domain reserved for names that cannot be
# reached (RFC 2606), so the Debian package's maintainer is in Debian's `Name <address>` form
# without naming anybody's address.
set(bulkjoin_maintainer "Bulkjoin developers <maintainers@bulkjoin.invalid>")
# The Debian revision of the package of this version: 1 until the package alone changes.
set(bulkjoin_debian_revision 1)

# The documents, in every package at their paths in the repository, so that the links between them
# (the README's to CONTRIBUTING.md, docs/manual.md and docs/bulkjoin.1, the manual's back to the
# README) work there as they do here: those at the top, and those of docs/.
set(bulkjoin_documents ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md
  ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(bulkjoin_manual ${PROJECT_SOURCE_DIR}/docs/bulkjoin.1)
set(bulkjoin_docs_documents ${PROJECT_SOURCE_DIR}/docs/manual.md ${bulkjoin_manual}
  ${PROJECT_SOURCE_DIR}/docs/performance.md)

install(TARGETS bulkjoin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Program)
if(NOT WIN32)
  install(FILES ${bulkjoin_manual} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Manual)
endif()
install(FILES ${bulkjoin_documents} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Documents)
install(FILES ${bulkjoin_docs_documents} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  COMPONENT Documents)
if(NOT WIN32)
  # The desktop entry starts the program in a terminal from the menu or a file manager, which
  # offers it for the type of packaging/bulkjoin-mime.xml.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bulkjoin.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT Desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bulkjoin.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT Desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bulkjoin-mime.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME bulkjoin.xml COMPONENT Desktop)
endif()

if(WIN32)
  # The zip: bulkjoin.exe and the documents at its top, ready for Windows' "Extract All", which
  # makes the folder itself.
  set(bulkjoin_archive_folder .)
else()
  # The tarball: one folder named for the version.
  set(bulkjoin_archive_folder bulkjoin-${PROJECT_VERSION})
endif()
install(TARGETS bulkjoin RUNTIME DESTINATION ${bulkjoin_archive_folder}
  COMPONENT Archive EXCLUDE_FROM_ALL)
install(FILES ${bulkjoin_documents} DESTINATION ${bulkjoin_archive_folder}
  COMPONENT Archive EXCLUDE_FROM_ALL)
install(FILES ${bulkjoin_docs_documents} DESTINATION ${bulkjoin_archive_folder}/docs
  COMPONENT Archive EXCLUDE_FROM_ALL)

if(WIN32)
  # The installer, bulkjoin-VERSION-windows-x86_64.msi beside CPack's packages: built on request
  # only (scripts/release.sh), since it needs wixl, msibuild and faketime (packaging/msi.cmake).
  find_program(WIXL_PROGRAM wixl)
  find_program(MSIBUILD_PROGRAM msibuild)
  find_program(FAKETIME_PROGRAM faketime)
  set(bulkjoin_msi ${PROJECT_BINARY_DIR}/packages/bulkjoin-${PROJECT_VERSION}-windows-x86_64.msi)
  add_custom_target(bulkjoin_msi
    COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DPROGRAM=$<TARGET_FILE:bulkjoin>
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${PROJECT_BINARY_DIR}/msi
      -DOUTPUT=${bulkjoin_msi} -DWIXL=${WIXL_PROGRAM} -DMSIBUILD=${MSIBUILD_PROGRAM}
      -DFAKETIME=${FAKETIME_PROGRAM} -P ${PROJECT_SOURCE_DIR}/packaging/msi.cmake
    DEPENDS bulkjoin
    COMMENT "Building the installer"
    VERBATIM)
else()
  # Debian wants the manual page and the changelogs compressed, with no name or time in the gzip
  # header, and the licence in its machine-readable copyright form. The package is not one of
  # Debian's own, so its version has a Debian revision; CHANGELOG.md is then the upstream changelog,
  # changelog.gz, and a one-entry Debian changelog, changelog.Debian.gz, says who packaged it.

  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(debian_dir ${PROJECT_BINARY_DIR}/debian)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX REPLACE "\n+$" "" licence "${licence}")
  # In a copyright file's licence field, every line is indented and an empty one is " .".
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " licence "${licence}")
  string(CONCAT copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: bulkjoin\n"
    "\n"
    "Files: *\n"
    "Copyright: 2026 The Bulkjoin developers\n"
    "License: Expat\n"
    " ${licence}\n")
  file(CONFIGURE OUTPUT ${debian_dir}/copyright CONTENT "${copyright}" @ONLY)
  # string(TIMESTAMP) takes SOURCE_DATE_EPOCH's time, the last commit's in a release.
  string(TIMESTAMP debian_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(CONFIGURE OUTPUT ${debian_dir}/changelog.Debian CONTENT
"bulkjoin (${PROJECT_VERSION}-${bulkjoin_debian_revision}) unstable; urgency=medium

  * Bulkjoin ${PROJECT_VERSION}, packaged by its developers; see changelog.gz.

 -- ${bulkjoin_maintainer}  ${debian_date}
" @ONLY)
  add_custom_command(
    OUTPUT ${debian_dir}/bulkjoin.1.gz ${debian_dir}/changelog.gz ${debian_dir}/changelog.Debian.gz
    COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${GZIP_PROGRAM}
      ${bulkjoin_manual} ${debian_dir}/bulkjoin.1.gz
    COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${GZIP_PROGRAM}
      ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${debian_dir}/changelog.gz
    COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${GZIP_PROGRAM}
      ${debian_dir}/changelog.Debian ${debian_dir}/changelog.Debian.gz
    DEPENDS ${bulkjoin_manual} ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${debian_dir}/changelog.Debian
    VERBATIM)
  add_custom_target(bulkjoin_debian_files ALL DEPENDS
    ${debian_dir}/bulkjoin.1.gz ${debian_dir}/changelog.gz ${debian_dir}/changelog.Debian.gz)
  install(FILES ${debian_dir}/bulkjoin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT Debian EXCLUDE_FROM_ALL)
  install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz ${debian_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Debian EXCLUDE_FROM_ALL)
  # lintian's overrides: each says why.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME bulkjoin
    COMPONENT Debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME bulkjoin)
set(CPACK_PACKAGE_VENDOR "The Bulkjoin developers")
set(CPACK_PACKAGE_CONTACT "${bulkjoin_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${BULKJOIN_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_options.cmake)
# Every file and folder of a package gets the time of the last commit.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/fixed_times.cmake)
set(CPACK_BULKJOIN_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_BULKJOIN_WINDOWS ${WIN32})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR "TGZ;DEB")
endif()

set(CPACK_DEBIAN_PACKAGE_NAME bulkjoin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${bulkjoin_debian_revision})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program is linked statically: it depends on no package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Bulkjoin reads one NASTRAN input deck, puts the lines of each file named by
its INCLUDE statements in place of them, keeps each statement as a $BJ$
comment line, and writes the merged deck beside the input with .bdf appended.")

include(CPack)
