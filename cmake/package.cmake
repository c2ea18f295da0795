# The release package: a zip with the program, the user's README, the license and the nightly
# task (schedule.cmd, unschedule.cmd, the definition they register and the byte order mark it
# is written after), the text files as Windows text files, all at the top level of the archive.
#   cpack --config <build>/CPackConfig.cmake    (scripts/release.sh does it all)
set(rd_package_dir ${CMAKE_BINARY_DIR}/package)
configure_file(${CMAKE_SOURCE_DIR}/packaging/README.txt ${rd_package_dir}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${rd_package_dir}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
# The scripts and the definition are taken as they are, but for their line ends: their own
# @...@ are theirs, not CMake's.
foreach(f schedule.cmd unschedule.cmd RestartDomivane-task.xml)
  set(rd_source ${CMAKE_SOURCE_DIR}/packaging/${f})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rd_source})
  file(READ ${rd_source} rd_text)
  string(REPLACE "\r\n" "\n" rd_text "${rd_text}")
  string(REPLACE "\n" "\r\n" rd_text "${rd_text}")
  file(WRITE ${rd_package_dir}/${f}.new "${rd_text}")
  # Rewritten only when it changed, so that nothing downstream rebuilds for nothing.
  configure_file(${rd_package_dir}/${f}.new ${rd_package_dir}/${f} COPYONLY)
  file(REMOVE ${rd_package_dir}/${f}.new)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/RestartDomivane-task.bom ${rd_package_dir}/RestartDomivane-task.bom COPYONLY)
set(RD_PACKAGE_FILES
  ${rd_package_dir}/README.txt ${rd_package_dir}/LICENSE.txt
  ${rd_package_dir}/schedule.cmd ${rd_package_dir}/unschedule.cmd
  ${rd_package_dir}/RestartDomivane-task.xml ${rd_package_dir}/RestartDomivane-task.bom)

install(TARGETS RestartDomivane RUNTIME DESTINATION . COMPONENT release)
install(FILES ${RD_PACKAGE_FILES} DESTINATION . COMPONENT release)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "The RestartDomivane developers")
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# Only what the user gets, whatever else the project may come to install, in one archive.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL release)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
