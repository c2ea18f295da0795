# The release package: a zip with the program, its console companion, the user's README, the
# license and the nightly task's scripts (schedule.cmd, check.cmd, unschedule.cmd), the text
# files as Windows text files, all at the top level of the archive.
#   cpack --config <build>/CPackConfig.cmake    (scripts/release.sh does it all)
set(rd_package_dir ${CMAKE_BINARY_DIR}/package)
# README.txt is README.md's user part as plain text: one text for the user, wherever it is read.
include(${CMAKE_SOURCE_DIR}/cmake/readme-txt.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/cmake/readme-txt.cmake)
file(MAKE_DIRECTORY ${rd_package_dir})
rd_readme_txt(${CMAKE_SOURCE_DIR}/README.md ${rd_package_dir}/README.txt ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${rd_package_dir}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
# The scripts are taken as they are, but for their line ends.
foreach(f schedule.cmd check.cmd unschedule.cmd)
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
set(RD_PACKAGE_FILES
  ${rd_package_dir}/README.txt ${rd_package_dir}/LICENSE.txt
  ${rd_package_dir}/schedule.cmd ${rd_package_dir}/check.cmd ${rd_package_dir}/unschedule.cmd)

install(TARGETS RestartDomivane RestartDomivaneTask RUNTIME DESTINATION . COMPONENT release)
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
