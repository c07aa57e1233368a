# SPDX-License-Identifier: GPL-3.0-or-later
# The distribution's hardening flags, as Debian builds its own packages with them: every
# hardening feature dpkg-buildflags knows (stack protector, fortified functions, format
# checks, relro and bind-now), so that the programs the package ships carry them. On by
# default where dpkg-buildflags is found; the sanitizer and fuzzer builds go without, as
# their own run-time checks take the place of these.
find_program(ASTREVAL_DPKG_BUILDFLAGS dpkg-buildflags)
set(astreval_hardening_default OFF)
if(ASTREVAL_DPKG_BUILDFLAGS AND NOT ASTREVAL_SANITIZE AND NOT ASTREVAL_FUZZ)
  set(astreval_hardening_default ON)
endif()
option(ASTREVAL_HARDENING "Build with the distribution's hardening flags (dpkg-buildflags)"
       ${astreval_hardening_default})

if(ASTREVAL_HARDENING)
  if(NOT ASTREVAL_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "ASTREVAL_HARDENING needs dpkg-buildflags (package dpkg-dev)")
  endif()
  set(astreval_hardening_compile)
  set(astreval_hardening_link)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${ASTREVAL_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag IN LISTS flags)
      # The build type chooses the optimisation and the debug information; the file prefix
      # map stays out so that a debugger still finds the sources of a build tree (the
      # package's programs are stripped, and no source names its own file).
      if(flag MATCHES "^-(g|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
        continue()
      endif()
      if(kind STREQUAL "LDFLAGS")
        list(APPEND astreval_hardening_link ${flag})
      else()
        list(APPEND astreval_hardening_compile ${flag})
      endif()
    endforeach()
  endforeach()
  # Fortified functions need an optimising build (glibc warns otherwise, and the warning is
  # an error under ASTREVAL_WERROR): a Debug build keeps the rest.
  set(astreval_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  foreach(flag IN LISTS astreval_hardening_compile)
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      add_compile_options($<${astreval_optimised}:${flag}>)
    else()
      add_compile_options(${flag})
    endif()
  endforeach()
  add_link_options(${astreval_hardening_link})
  string(JOIN " " astreval_hardening_shown ${astreval_hardening_compile} ${astreval_hardening_link})
  message(STATUS "Hardening flags: ${astreval_hardening_shown}")
endif()
