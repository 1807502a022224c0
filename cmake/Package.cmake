# `cmake --build build --target package`: a Debian package on Linux, a ZIP of
# the installed folder on Windows. Everything comes from the install rules.
set(TQ84_MAINTAINER "TQ84 tool developers <tq84-tool@example.org>"
    CACHE STRING "Maintainer field of the package: name <address>")

set(CPACK_PACKAGE_NAME tq84)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "TQ84 tool developers")
set(CPACK_PACKAGE_CONTACT ${TQ84_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration and test tool for the TQ84 RTD transmitter")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # One portable folder: tq84-<version>-win64/bin/tq84.exe and its DLLs.
  set(CPACK_PACKAGE_FILE_NAME tq84-${PROJECT_VERSION}-win64)
  include(CPack)
  return()
endif()

# The changelog's newest entry names the version being packaged.
file(STRINGS packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^tq84 \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry is not version ${PROJECT_VERSION}:\n  ${changelog_top}")
endif()

find_program(TQ84_DPKG dpkg)
if(TQ84_DPKG)
  execute_process(COMMAND ${TQ84_DPKG} --print-architecture
                  OUTPUT_VARIABLE TQ84_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(TQ84_DEB_ARCH)
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped as dh_strip does it (CPack's own strip keeps the .comment section).
set(CPACK_STRIP_FILES OFF)
set(CPACK_TQ84_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianStrip.cmake)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TQ84_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TQ84_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME tq84_${PROJECT_VERSION}_${TQ84_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's texts are Chinese: without a CJK font every label is a box. A
# recommendation, not a dependency: tq84ctl and tq84-sim need no font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei")
# The programs this build has, one verbatim line each (TQ84_ABOUT_*, Install.cmake).
set(program_lines "")
foreach(program ${TQ84_PROGRAMS})
  string(SUBSTRING "${program}            " 0 12 name)
  string(APPEND program_lines "\n ${name}${TQ84_ABOUT_${program}}")
endforeach()
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The TQ84 is an eight-channel RTD (PT100/PT1000) temperature transmitter that
answers Modbus RTU on a serial line. This package holds:${program_lines}
.
Serial ports belong to the group dialout: add the user to it to open them.")
include(CPack)

# What scripts/check-package.sh expects of this build's package.
string(REPLACE ";" " " programs "${TQ84_PROGRAMS}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package-check.env CONTENT
"TQ84_VERSION=${PROJECT_VERSION}
TQ84_DEB=${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME}
TQ84_PROGRAMS=\"${programs}\"
TQ84_APPSTREAM_ID=${TQ84_APPSTREAM_ID}
TQ84_HELPER=$<$<TARGET_EXISTS:tq84ctl-export>:.${CPACK_PACKAGING_INSTALL_PREFIX}/${TQ84_HELPER_DIR}/tq84ctl-export>
")
