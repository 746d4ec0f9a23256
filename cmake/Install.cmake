# Install layout and the Debian package. The man page and the completion scripts
# are produced by the program itself, so they always match its options.
include(GNUInstallDirs)

set(_share ${CMAKE_CURRENT_BINARY_DIR}/share)
add_custom_command(
  OUTPUT ${_share}/mailgauge.1 ${_share}/mailgauge.bash ${_share}/_mailgauge
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_share}
  COMMAND sh -c "\"$1\" --help-man >\"$2\" 2>/dev/null" sh $<TARGET_FILE:mailgauge> ${_share}/mailgauge.1
  COMMAND sh -c "\"$1\" --completion-script-bash >\"$2\" 2>/dev/null" sh $<TARGET_FILE:mailgauge> ${_share}/mailgauge.bash
  COMMAND sh -c "\"$1\" --completion-script-zsh >\"$2\" 2>/dev/null" sh $<TARGET_FILE:mailgauge> ${_share}/_mailgauge
  DEPENDS mailgauge
  COMMENT "Generating the man page and completion scripts"
  VERBATIM)
add_custom_target(mailgauge_share ALL DEPENDS ${_share}/mailgauge.1 ${_share}/mailgauge.bash ${_share}/_mailgauge)

install(TARGETS mailgauge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_share}/mailgauge.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_share}/mailgauge.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME mailgauge)
install(FILES ${_share}/_mailgauge DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES examples/mailgauge.yaml DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mailgauge/examples)

# Which Dovecot the installed configuration is for: Debian 13's Dovecot 2.4 has
# no old statistics, so there the configuration reads the statistics service
# through a reader socket that a Dovecot fragment, installed beside it, adds.
# On Debian 12 the configuration is the example file, and the fragment at the
# same place sets up the old statistics it reads. Read off the release this
# tree is built on; the program's defaults stay.
set(_dovecot 2.3)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _version_id REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+).*" "\\1" _version_id "${_version_id}")
  if(_version_id MATCHES "^[0-9]+$" AND _version_id GREATER_EQUAL 13)
    set(_dovecot 2.4)
  endif()
endif()
set(MAILGAUGE_PACKAGE_DOVECOT ${_dovecot} CACHE STRING
    "Dovecot the installed configuration is for: 2.3 (old statistics, Debian 12) or 2.4 (Debian 13)")
set_property(CACHE MAILGAUGE_PACKAGE_DOVECOT PROPERTY STRINGS 2.3 2.4)

# The configuration lives where the program looks for it, whatever the prefix.
if(MAILGAUGE_PACKAGE_DOVECOT STREQUAL "2.4")
  set(_for24 ${CMAKE_CURRENT_BINARY_DIR}/dovecot-2.4)
  add_custom_command(
    OUTPUT ${_for24}/mailgauge.yaml ${_for24}/mailgauge.conf
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_for24}
    COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_CURRENT_SOURCE_DIR} -DOUT=${_for24}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/Debian13Files.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/Debian13Files.cmake ${CMAKE_CURRENT_SOURCE_DIR}/examples/mailgauge.yaml
            ${CMAKE_CURRENT_SOURCE_DIR}/examples/dovecot/mailgauge-stats-2.4.conf
    COMMENT "Writing the configuration and the Dovecot fragment for Dovecot 2.4"
    VERBATIM)
  add_custom_target(mailgauge_dovecot24 ALL DEPENDS ${_for24}/mailgauge.yaml ${_for24}/mailgauge.conf)
  install(FILES ${_for24}/mailgauge.yaml DESTINATION /etc/tamsel-exporter)
  # Dovecot's side, enabled by the operator: never placed in Dovecot's own folder.
  install(FILES ${_for24}/mailgauge.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/mailgauge/dovecot)
elseif(MAILGAUGE_PACKAGE_DOVECOT STREQUAL "2.3")
  install(FILES examples/mailgauge.yaml DESTINATION /etc/tamsel-exporter)
  install(FILES examples/dovecot/mailgauge-old-stats.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/mailgauge/dovecot
          RENAME mailgauge.conf)
else()
  message(FATAL_ERROR "MAILGAUGE_PACKAGE_DOVECOT must be 2.3 or 2.4, not \"${MAILGAUGE_PACKAGE_DOVECOT}\"")
endif()
install(FILES examples/systemd/mailgauge.service DESTINATION lib/systemd/system)
install(FILES examples/systemd/mailgauge.sysusers DESTINATION lib/sysusers.d RENAME mailgauge.conf)
# The alerting and recording rules and the Grafana dashboard built on them.
install(FILES examples/prometheus/mailgauge_alerts.yml examples/prometheus/mailgauge_rules.yml
              examples/grafana/mailgauge.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mailgauge/examples)
# Dovecot's side of dovecot.service: stats, one metric file per syntax, and
# per syntax its variant with failures per user.
install(FILES examples/dovecot/mailgauge-stats-2.4.conf examples/dovecot/mailgauge-stats-2.3.conf
              examples/dovecot/mailgauge-stats-2.4-user-failures.conf
              examples/dovecot/mailgauge-stats-2.3-user-failures.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mailgauge/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mailgauge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter for Dovecot's statistics")
set(CPACK_PACKAGE_CONTACT "mailgauge developers <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The library packages are read off the binary by dpkg-shlibdeps, so the package
# names the release it was built on (fmt is libfmt9 on Debian 12, libfmt10 on 13).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the service user with one of these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser | systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/postinst
                                      ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/postrm
                                      ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
