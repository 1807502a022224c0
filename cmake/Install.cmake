# What `cmake --install` lays out: the programs, their manual pages, the desktop
# entry, the icons and the documentation. Paths are relative to the prefix, so
# --prefix and DESTDIR both apply.
include(GNUInstallDirs)

# The programs; tq84-sim is not built on Windows.
set(TQ84_PROGRAMS tq84 tq84ctl tq84-trend)
if(TARGET tq84-sim)
  list(APPEND TQ84_PROGRAMS tq84-sim)
endif()
install(TARGETS ${TQ84_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The collector that tq84ctl export becomes: not for users to start, so not on
# the PATH, and where tq84ctl looks for it (TQ84_HELPER_DIR).
if(TARGET tq84ctl-export)
  install(TARGETS tq84ctl-export RUNTIME DESTINATION ${TQ84_HELPER_DIR})
  # Its TLS's names for OpenSSL, loaded from beside it.
  install(TARGETS tq84-civetweb-ssl tq84-civetweb-crypto LIBRARY DESTINATION ${TQ84_HELPER_DIR})
endif()

# What each program is, for the package's description and the software centres.
set(TQ84_ABOUT_tq84 "the window: temperatures, offsets, module settings, the frames")
set(TQ84_ABOUT_tq84ctl "the command-line client, for scripts and commissioning")
set(TQ84_ABOUT_tq84-trend "the temperature trend window")
set(TQ84_ABOUT_tq84-sim "a simulated module on a pseudo-terminal, for training")

# The user's guide: the users' pages of docs/ as they are, their index
# docs/README.md the installed README; the developer's page stays in the source.
set(TQ84_GUIDE docs/README.md docs/technician.md docs/tq84ctl.md docs/trend.md docs/site.md)

if(WIN32)
  # The windows start without a console; windeployqt gathers the Qt libraries
  # and plugins next to them at install time.
  foreach(program tq84 tq84-trend)
    set_target_properties(${program} PROPERTIES WIN32_EXECUTABLE ON)
    if(Qt6_VERSION VERSION_LESS 6.5)
      qt_generate_deploy_app_script(TARGET ${program} FILENAME_VARIABLE deploy_script
                                    NO_UNSUPPORTED_PLATFORM_ERROR)
    else()
      qt_generate_deploy_app_script(TARGET ${program} OUTPUT_SCRIPT deploy_script
                                    NO_UNSUPPORTED_PLATFORM_ERROR)
    endif()
    install(SCRIPT ${deploy_script})
  endforeach()
  # libmodbus's DLL from vcpkg, which windeployqt does not know about; its
  # name depends on how vcpkg built it (modbus.dll, modbus-5.dll ...).
  file(GLOB modbus_dlls ${MODBUS_PREFIX}/bin/*modbus*.dll)
  if(modbus_dlls)
    install(FILES ${modbus_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR})
  else()
    message(WARNING "no libmodbus DLL in ${MODBUS_PREFIX}/bin: copy it next to the installed programs")
  endif()
  install(FILES ${TQ84_GUIDE} DESTINATION .)
  return()
endif()

# The desktop entry: the window, and an action for each other program one
# starts from the menu (tq84ctl and tq84-sim are terminal programs).
set(TQ84_DESKTOP_ACTION_LIST "Actions=trend;")
set(TQ84_DESKTOP_ACTIONS "
[Desktop Action trend]
Name=Temperature trend
Name[zh_CN]=温度趋势
Exec=tq84-trend
Icon=tq84
")
configure_file(packaging/tq84.desktop.in ${CMAKE_BINARY_DIR}/tq84.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tq84.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY packaging/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The AppStream entry of the software centres: its programs from this build,
# its releases from the changelog (newest first, as there).
set(TQ84_APPSTREAM_ID org.example.tq84 CACHE STRING
    "AppStream component id: the maintainer's domain reversed, then tq84")
set(TQ84_METAINFO_PROGRAMS "")
set(TQ84_METAINFO_BINARIES "")
foreach(program ${TQ84_PROGRAMS})
  string(APPEND TQ84_METAINFO_BINARIES "    <binary>${program}</binary>\n")
  if(NOT program STREQUAL "tq84")
    string(APPEND TQ84_METAINFO_PROGRAMS "      <li>${program}: ${TQ84_ABOUT_${program}}</li>\n")
  endif()
endforeach()
set(TQ84_METAINFO_RELEASES "")
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)
file(STRINGS packaging/changelog changelog_lines REGEX "^(tq84 \\(| -- )")
foreach(line ${changelog_lines})
  if(line MATCHES "^tq84 \\(([^)]+)\\)")
    set(release_version ${CMAKE_MATCH_1})
  elseif(line MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) " AND release_version)
    list(FIND months ${CMAKE_MATCH_2} month)
    math(EXPR month "${month} + 1")
    string(LENGTH "${CMAKE_MATCH_1}" day_digits)
    set(day ${CMAKE_MATCH_1})
    if(day_digits EQUAL 1)
      set(day 0${day})
    endif()
    if(month LESS 10)
      set(month 0${month})
    endif()
    string(APPEND TQ84_METAINFO_RELEASES
           "    <release version=\"${release_version}\" date=\"${CMAKE_MATCH_3}-${month}-${day}\"/>\n")
    if(NOT TQ84_RELEASE_DATE)
      set(TQ84_RELEASE_DATE ${CMAKE_MATCH_3}-${month}-${day})
    endif()
    set(release_version "")
  endif()
endforeach()
configure_file(packaging/tq84.metainfo.xml.in ${CMAKE_BINARY_DIR}/${TQ84_APPSTREAM_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${TQ84_APPSTREAM_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Manual pages, made at build time. tq84ctl's is written from its command
# table by tq84ctl-manual, a section per command; the others by help2man from
# their --help and --version (the windows answer both before they need a
# display), with packaging/man/<program>.h2m added (SEE ALSO ...). Dated with
# the newest changelog entry, so that a rebuild makes the same pages.
set(TQ84_MAN_NAME_tq84 "configuration and test window for the TQ84 RTD transmitter")
set(TQ84_MAN_NAME_tq84-trend "temperature trend window for the TQ84 RTD transmitter")
set(TQ84_MAN_NAME_tq84-sim "simulated TQ84 RTD transmitter on a pseudo-terminal")
find_program(TQ84_HELP2MAN help2man)
find_program(TQ84_GZIP gzip REQUIRED)
execute_process(COMMAND date -u -d ${TQ84_RELEASE_DATE} +%s
                OUTPUT_VARIABLE TQ84_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)
set(man_pages "")
foreach(program ${TQ84_PROGRAMS})
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  if(program STREQUAL "tq84ctl")
    set(make_page $<TARGET_FILE:tq84ctl-manual> ${page} ${TQ84_RELEASE_DATE})
    set(page_depends tq84ctl-manual)
  elseif(TQ84_HELP2MAN)
    set(include ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${program}.h2m)
    set(make_page ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen SOURCE_DATE_EPOCH=${TQ84_RELEASE_EPOCH}
                  ${TQ84_HELP2MAN} --no-info --section=1 "--name=${TQ84_MAN_NAME_${program}}"
                  --include=${include} --output=${page} $<TARGET_FILE:${program}>)
    set(page_depends ${program} ${include})
  else()
    message(WARNING "help2man not found: no manual page of ${program} (scripts/setup.sh installs it)")
    continue()
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${make_page}
    COMMAND ${TQ84_GZIP} -9nf ${page}
    COMMAND ${CMAKE_COMMAND} -E touch ${page}.gz
    DEPENDS ${page_depends}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  list(APPEND man_pages ${page}.gz)
endforeach()
add_custom_target(man ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Documentation; the changelog is compressed as Debian wants it.
set(TQ84_CHANGELOG ${CMAKE_BINARY_DIR}/changelog)
add_custom_command(OUTPUT ${TQ84_CHANGELOG}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog ${TQ84_CHANGELOG}
  COMMAND ${TQ84_GZIP} -9nf ${TQ84_CHANGELOG}
  # gzip gives the result the source's time, older than the build's
  COMMAND ${CMAKE_COMMAND} -E touch ${TQ84_CHANGELOG}.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${TQ84_CHANGELOG}.gz)
install(FILES ${TQ84_GUIDE} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/copyright ${TQ84_CHANGELOG}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The collector as a service: the site's unit, every line of
# /etc/tq84/site.toml in one process, and the template unit of one line per
# instance, with the examples of their files. The examples are not conffiles:
# a site writes its own /etc/tq84/site.toml, and the unit does not start
# without it.
if(TARGET tq84ctl)
  install(FILES packaging/tq84-export.service packaging/tq84-export@.service DESTINATION lib/systemd/system)
  install(FILES packaging/site.toml packaging/export.env DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  # What a site's Prometheus and Grafana load: the alert rules, the bounds'
  # template and the dashboard.
  install(FILES packaging/monitoring/tq84-alerts.yml packaging/monitoring/tq84-bounds.yml.example
                packaging/monitoring/tq84-dashboard.json DESTINATION ${CMAKE_INSTALL_DATADIR}/tq84)
endif()
