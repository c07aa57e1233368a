# SPDX-License-Identifier: GPL-3.0-or-later
# Where the program and its files go (GNU layout under the prefix), and the Debian
# package built from the same rules with CPack.
include(GNUInstallDirs)

set(ASTREVAL_MAINTAINER "Astreval developers <astreval@users.noreply.github.com>")
# The date of this version's entry in CHANGELOG.md, in the form Debian changelogs use.
set(ASTREVAL_RELEASE_DATE "Wed, 23 Dec 2026 12:00:00 +0000")

# Debian's documentation folder is named after the package, in lower case.
set(astreval_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/astreval)

# Every program the project builds; astreval-graph joins once it exists.
set(astreval_programs astreval)
if(TARGET astreval-graph)
  list(APPEND astreval_programs astreval-graph)
endif()
# Each program's manual page, docs/<program>.1, where it has one.
set(astreval_man_pages)
foreach(program IN LISTS astreval_programs)
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/${program}.1)
    list(APPEND astreval_man_pages ${program})
  endif()
endforeach()

# The manual pages and the Debian changelog go compressed, as Debian ships them; -n keeps
# the file's name and time out, so the same sources give the same bytes.
configure_file(${CMAKE_SOURCE_DIR}/data/changelog.Debian.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
set(astreval_compressed)
set(astreval_to_compress "${CMAKE_BINARY_DIR}/changelog")
foreach(page IN LISTS astreval_man_pages)
  list(APPEND astreval_to_compress ${CMAKE_SOURCE_DIR}/docs/${page}.1)
endforeach()
foreach(input IN LISTS astreval_to_compress)
  get_filename_component(name ${input} NAME)
  set(output ${CMAKE_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${output} COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${input}
                     ${output} DEPENDS ${input} VERBATIM)
  list(APPEND astreval_compressed ${output})
endforeach()
add_custom_target(astreval_compressed_docs ALL DEPENDS ${astreval_compressed})

install(TARGETS ${astreval_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES data/astreval.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES data/astreval.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
install(FILES data/astreval-128.png DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/128x128/apps
        RENAME astreval.png)
foreach(page IN LISTS astreval_man_pages)
  install(FILES ${CMAKE_BINARY_DIR}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES README.md LICENSE CHANGELOG.md data/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${astreval_docdir})
# The README's pictures, where the README's links look for them.
file(GLOB astreval_readme_pictures ${CMAKE_SOURCE_DIR}/docs/*.png)
install(FILES ${astreval_readme_pictures} DESTINATION ${astreval_docdir}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME astreval)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ASTREVAL_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "telescope autoguider for a QuickCam on the parallel port")
# The long description: CPack puts the summary above it and indents it as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Astreval reads frames from a greyscale QuickCam on the parallel port, shows
the live image with a zoom of the tracking window, measures the guide star in
every frame and sends correction bytes to the mount on a serial line. Its
interface is in French.

A built-in simulated sky, camera and mount (--simulate) let it run without the
hardware.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # astreval_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)   # Depends worked out from the binaries, and:
# The "MS Sans Serif" face the windows ask for: their texts are laid out for it (without
# it they are drawn in the default font, which is wider), so it is a dependency, not a
# recommendation.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-wine)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
