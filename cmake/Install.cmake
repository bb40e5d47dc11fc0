# What `cmake --install` puts under the prefix: varnelle-cli and its man page, and with the
# desktop app its program, .desktop file and icon.
include(GNUInstallDirs)

install(TARGETS varnelle-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page is made from the program's own --help texts, so the two never disagree.
set(VARNELLE_MAN_PAGE ${PROJECT_BINARY_DIR}/varnelle-cli.1)
add_custom_command(
    OUTPUT ${VARNELLE_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:varnelle-cli> -DOUTPUT=${VARNELLE_MAN_PAGE}
            -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS varnelle-cli ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMENT "Writing the varnelle-cli man page from its --help"
    VERBATIM)
add_custom_target(varnelle-cli-man ALL DEPENDS ${VARNELLE_MAN_PAGE})
install(FILES ${VARNELLE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARGET varnelle)
    install(TARGETS varnelle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/dist/varnelle.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_SOURCE_DIR}/dist/varnelle.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
