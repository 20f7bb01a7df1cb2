# Builds the Windows installer, packaging/bulkjoin.wxs, with wixl from msitools. Run by the target
# bulkjoin_msi (packaging.cmake) as cmake -P with:
#   VERSION, PROGRAM (bulkjoin.exe), SOURCE_DIR, WORK_DIR, OUTPUT, WIXL, MSIBUILD, FAKETIME
# The same sources give the same bytes, which wixl alone does not: its cabinet takes each file's
# time, its summary stream the clock's time and a random package code. So the files get the time
# SOURCE_DATE_EPOCH gives, wixl runs under faketime with the clock stopped at that time, and the
# package code is set afterwards to one derived from the version and the packaged files, as it must
# change whenever they do. The product code is derived from the version: each version is a new
# product, which MajorUpgrade lets replace the earlier one.
cmake_minimum_required(VERSION 3.20)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: run scripts/release.sh")
endif()
foreach(tool WIXL MSIBUILD FAKETIME)
  if(NOT ${tool})
    message(FATAL_ERROR "No ${tool} program: scripts/install-tools.sh --release installs it")
  endif()
endforeach()

# The namespace of the derived codes: the installer's UpgradeCode.
set(namespace 06A571B7-D17A-4773-96A7-F5B3DDEA3488)

set(stage ${WORK_DIR}/stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
set(files ${PROGRAM} ${SOURCE_DIR}/README.md ${SOURCE_DIR}/CONTRIBUTING.md ${SOURCE_DIR}/LICENSE
  ${SOURCE_DIR}/CHANGELOG.md ${SOURCE_DIR}/docs/manual.md ${SOURCE_DIR}/docs/bulkjoin.1
  ${SOURCE_DIR}/docs/performance.md ${SOURCE_DIR}/packaging/bulkjoin.ico)
file(COPY ${files} DESTINATION ${stage})
set(contents "${VERSION}")
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME)
  file(SHA256 ${stage}/${name} sum)
  string(APPEND contents " ${name}=${sum}")
  execute_process(COMMAND touch -d "@$ENV{SOURCE_DATE_EPOCH}" ${stage}/${name}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(SHA256 ${SOURCE_DIR}/packaging/bulkjoin.wxs sum)
string(APPEND contents " bulkjoin.wxs=${sum}")
string(UUID product_code NAMESPACE ${namespace} NAME "product ${VERSION}" TYPE SHA1 UPPER)
string(UUID package_code NAMESPACE ${namespace} NAME "package ${contents}" TYPE SHA1 UPPER)

# string(TIMESTAMP) takes SOURCE_DATE_EPOCH's time.
string(TIMESTAMP time "%Y-%m-%d %H:%M:%S" UTC)
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
file(REMOVE ${OUTPUT})
execute_process(
  # An absolute time (-f): the clock stands still, rather than run on from that time.
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${FAKETIME} -f "${time}"
    ${WIXL} --arch x64 --output ${OUTPUT} -D Version=${VERSION} -D ProductCode=${product_code}
    -D Files=.
    ${SOURCE_DIR}/packaging/bulkjoin.wxs
  # wixl takes the files' paths as relative ones.
  WORKING_DIRECTORY ${stage}
  COMMAND_ERROR_IS_FATAL ANY)
# wixl reports some failures, such as an output it cannot create, with exit status 0.
if(NOT EXISTS ${OUTPUT})
  message(FATAL_ERROR "wixl made no ${OUTPUT}")
endif()
execute_process(
  COMMAND ${MSIBUILD} ${OUTPUT} -s "Bulkjoin ${VERSION}" "The Bulkjoin developers" "x64;1033"
    "{${package_code}}"
  COMMAND_ERROR_IS_FATAL ANY)
