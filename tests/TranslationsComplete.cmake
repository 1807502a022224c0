# cmake -DLUPDATE=... -DTS=FILE.ts -DSOURCES=LIST -DWORK=DIR -P TranslationsComplete.cmake
# Fails, naming them, when a translatable text of the sources (one file a line
# in LIST) has no finished translation in FILE.ts: a new text, or one changed.
get_filename_component(name ${TS} NAME)
file(MAKE_DIRECTORY ${WORK})
configure_file(${TS} ${WORK}/${name} COPYONLY)
execute_process(COMMAND ${LUPDATE} -silent -locations none -no-obsolete @${SOURCES} -ts ${WORK}/${name}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lupdate failed on ${name}: ${out}${err}")
endif()
file(READ ${WORK}/${name} text)
# One message a piece; a source may hold markup (<byte value="xd"/> for CR).
string(REPLACE ";" "\\;" text "${text}")
string(REPLACE "<message>" ";" messages "${text}")
set(failed "")
foreach(m ${messages})
  if(m MATCHES "type=\"unfinished\"")
    string(REGEX REPLACE ".*<source>(.*)</source>.*" "\\1" m "${m}")
    string(APPEND failed "  ${m}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${name}: texts without a translation (cmake --build build --target update_translations "
                      "adds them; then translate them there):\n${failed}")
endif()
