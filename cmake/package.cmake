# The release package: a zip with the program, the user's README and the license, both as
# Windows text files, at the top level of the archive.
#   cpack --config <build>/CPackConfig.cmake    (scripts/release.sh does it all)
set(rd_package_dir ${CMAKE_BINARY_DIR}/package)
configure_file(${CMAKE_SOURCE_DIR}/packaging/README.txt ${rd_package_dir}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${rd_package_dir}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)

install(TARGETS RestartDomivane RUNTIME DESTINATION . COMPONENT release)
install(FILES ${rd_package_dir}/README.txt ${rd_package_dir}/LICENSE.txt DESTINATION . COMPONENT release)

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
