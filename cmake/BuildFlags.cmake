# The compiler and linker flags Debian builds its packages with (fortify, stack
# protector, relro, bindnow; PIE is the compiler's default there), from
# dpkg-buildflags, so that the programs packaged from this build are hardened
# as a Debian package's are. Not under the sanitizers or the fuzzer, whose
# builds are never packaged, nor in a Debug build, which they would optimize.
find_program(TQ84_DPKG_BUILDFLAGS dpkg-buildflags)
set(tq84_buildflags_default OFF)
if(TQ84_DPKG_BUILDFLAGS AND NOT TQ84_SANITIZE AND NOT TQ84_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(tq84_buildflags_default ON)
endif()
option(TQ84_DEBIAN_BUILDFLAGS "Build with the flags of dpkg-buildflags (hardening=+all)" ${tq84_buildflags_default})

if(TQ84_DEBIAN_BUILDFLAGS)
  if(NOT TQ84_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "TQ84_DEBIAN_BUILDFLAGS needs dpkg-buildflags (Debian package dpkg-dev)")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    # From the source folder: its -ffile-prefix-map makes the paths in the
    # binaries relative to it.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${TQ84_DPKG_BUILDFLAGS} --get ${kind}
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE tq84_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed: ${result}")
    endif()
  endforeach()
  string(APPEND CMAKE_CXX_FLAGS " ${tq84_CPPFLAGS} ${tq84_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${tq84_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${tq84_LDFLAGS}")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS " ${tq84_LDFLAGS}")
endif()
