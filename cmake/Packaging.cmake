# Install rules shared by both programs, and the Debian package made by CPack
# (cpack -G DEB in the build folder).

set(TONECAST_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/tonecast)

# The window-less program comes from its own folder when it is part of the build.
if(TARGET tonecast-send)
  install(TARGETS tonecast-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# A section 1 manual page, compressed at build time as Debian wants it.
function(tonecast_manual_page source)
  get_filename_component(name ${source} NAME)
  set(page ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${source} ${page}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

if(TARGET tonecast)
  tonecast_manual_page(${PROJECT_SOURCE_DIR}/app/tonecast.1)
endif()
if(TARGET tonecast-send AND EXISTS ${PROJECT_SOURCE_DIR}/send/tonecast-send.1)
  tonecast_manual_page(${PROJECT_SOURCE_DIR}/send/tonecast-send.1)
endif()

# The licence, and the change log that Debian wants beside it.
install(FILES LICENSE DESTINATION ${TONECAST_DOCDIR} RENAME copyright)
set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/data/changelog ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/data/changelog
  VERBATIM)
add_custom_target(tonecast_changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${TONECAST_DOCDIR})

# The Debian package.
set(TONECAST_MAINTAINER "Tonecast developers <tonecast@example.org>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tonecast)
set(CPACK_PACKAGE_VENDOR "Tonecast developers")
set(CPACK_PACKAGE_CONTACT ${TONECAST_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "deliver a recorded sound message to a telephone number over SIP")
set(CPACK_PACKAGE_DESCRIPTION
    "Tonecast registers a SIP account, calls a telephone number, plays a recorded
sound message into the answered call as G.711 audio, then ends the call and
removes its registration.

The package holds the window program tonecast, which saves its settings as a
command file that repeats the send, and tonecast-send, which delivers messages
from scripts and cron with one exit status per outcome.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TONECAST_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own catalogue, for file dialogs and message boxes in the window's language.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-translations-l10n)
include(CPack)
