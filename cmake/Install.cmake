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
# The configuration lives where the program looks for it, whatever the prefix.
install(FILES examples/mailgauge.yaml DESTINATION /etc/tamsel-exporter)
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
