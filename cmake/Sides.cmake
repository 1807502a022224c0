# The sides of the house, stated where the compiler sees them. No library has
# src/ on its include path: each gets an include root of its own that holds,
# for every header of its folders, a one-line header including the real file.
# A library sees the roots of what it links, so an include of a folder of
# the other side names a file that is not there, and does not build.
#
#   tq84_folders(<target> <PUBLIC|PRIVATE> <folder>...)
#     the sources of src/<folder>/ into target, and their headers into its root
#
# Forwarding headers rather than links to the folders: they work the same on
# Windows, and a new header shows up at the next build (the globs are
# CONFIGURE_DEPENDS).
function(tq84_folders target scope)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(wanted "")
  foreach(folder ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/src/${folder}/*.h
      ${PROJECT_SOURCE_DIR}/src/${folder}/*.ui ${PROJECT_SOURCE_DIR}/src/${folder}/*.qrc)
    # A program's entry is its executable's, not its library's.
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    target_sources(${target} PRIVATE ${sources})
    list(FILTER sources INCLUDE REGEX "\\.h$")
    foreach(header ${sources})
      get_filename_component(name ${header} NAME)
      set(forward ${root}/${folder}/${name})
      list(APPEND wanted ${forward})
      set(text "#include \"${header}\"\n")
      set(old "")
      if(EXISTS ${forward})
        file(READ ${forward} old)
      endif()
      # Rewritten only when it changes, so a configure rebuilds nothing.
      if(NOT old STREQUAL text)
        file(WRITE ${forward} "${text}")
      endif()
    endforeach()
  endforeach()
  # A header removed or renamed leaves no forwarder behind to be found.
  file(GLOB_RECURSE present ${root}/*)
  foreach(file ${present})
    if(NOT file IN_LIST wanted)
      file(REMOVE ${file})
    endif()
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
