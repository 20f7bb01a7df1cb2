# Run by CPack between installing a package's files and packing them: every file and folder gets
# the time SOURCE_DATE_EPOCH gives (the last commit's, from scripts/release.sh), so that the same
# sources give the same package bytes. CPack's documentation promises that only for the DEB
# generator; CMake 3.25's ZIP and TGZ writers happen to do it too, but the packages must not
# depend on that.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: run scripts/release.sh")
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
if(NOT entries)
  message(FATAL_ERROR "No file to give a time in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${entries}
  COMMAND_ERROR_IS_FATAL ANY)
