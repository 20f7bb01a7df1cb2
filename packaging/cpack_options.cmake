# Read by CPack once per generator: each package installs its own components (see packaging.cmake)
# and gets its own file name.
set(project_dir "${CPACK_BULKJOIN_BINARY_DIR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${project_dir};Bulkjoin;Archive;/")
  set(CPACK_PACKAGE_FILE_NAME "bulkjoin-${CPACK_PACKAGE_VERSION}-windows-x86_64")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${project_dir};Bulkjoin;Archive;/")
  set(CPACK_PACKAGE_FILE_NAME "bulkjoin-${CPACK_PACKAGE_VERSION}-linux-x86_64")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${project_dir};Bulkjoin;Program;/;${project_dir};Bulkjoin;Documents;/;${project_dir};Bulkjoin;Desktop;/;${project_dir};Bulkjoin;Debian;/")
endif()
