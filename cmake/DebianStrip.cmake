# Run by CPack on the staged package (CPACK_PRE_BUILD_SCRIPTS): strips the ELF
# files as Debian's dh_strip does, programs of everything but what they run on
# and of the .comment and .note sections, shared libraries of what no one links
# against.
if(NOT CPACK_TQ84_STRIP)
  message(FATAL_ERROR "DebianStrip.cmake: CPACK_TQ84_STRIP (the strip program) is not set")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file ${staged})
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  get_filename_component(name "${file}" NAME)
  set(how "")
  if(name MATCHES "\\.so(\\.|$)")
    set(how --strip-unneeded)
  endif()
  execute_process(COMMAND ${CPACK_TQ84_STRIP} ${how} --remove-section=.comment --remove-section=.note "${file}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip ${file} failed: ${result}")
  endif()
endforeach()
