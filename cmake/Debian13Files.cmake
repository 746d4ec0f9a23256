# Run with cmake -P at build time: writes into OUT the two files the package
# built for Dovecot 2.4 ships instead of, or besides, the release-neutral ones:
#   mailgauge.yaml   examples/mailgauge.yaml reading the statistics service
#                    through the reader socket of the Dovecot fragment
#   mailgauge.conf   that Dovecot fragment: the reader listener, then the
#                    shipped metrics of examples/dovecot/mailgauge-stats-2.4.conf
# Inputs: SRC (the source folder), OUT.
foreach(_v SRC OUT)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "Debian13Files.cmake needs -D${_v}=...")
  endif()
endforeach()

set(_socket /run/dovecot/stats-mailgauge-reader)
set(_fragment /usr/share/mailgauge/dovecot/mailgauge.conf)

# The configuration: the same file with the two keys Dovecot 2.4 needs. A line
# that is no longer there stops the build rather than ship old statistics.
file(READ ${SRC}/examples/mailgauge.yaml _yaml)
set(_service_old "  service: old_stats\n")
set(_socket_old "  socket: /var/run/dovecot/stats\n")
foreach(_line _service_old _socket_old)
  string(FIND "${_yaml}" "${${_line}}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "examples/mailgauge.yaml no longer has the line \"${${_line}}\" to set for Dovecot 2.4")
  endif()
endforeach()
string(REPLACE "${_service_old}"
  "  # This package is for Dovecot 2.4 (Debian 13): it reads the statistics\n  # service through the reader socket of ${_fragment}.\n  service: stats\n"
  _yaml "${_yaml}")
string(REPLACE "${_socket_old}" "  socket: ${_socket}\n" _yaml "${_yaml}")
file(WRITE ${OUT}/mailgauge.yaml.new "${_yaml}")

file(READ ${SRC}/examples/dovecot/mailgauge-stats-2.4.conf _metrics)
file(WRITE ${OUT}/mailgauge.conf.new
"# mailgauge's side of Dovecot 2.4, installed by the mailgauge package. The
# package never changes Dovecot's configuration; enable this file yourself,
# as root, and reload Dovecot:
#
#   echo '!include_try ${_fragment}' >/etc/dovecot/conf.d/95-mailgauge.conf
#   systemctl reload dovecot
#
# (include_try: should the package go, Dovecot still starts.) It adds a
# reader socket of mailgauge's own, ${_socket}, that only the
# mailgauge group may open, and the metrics below, which cost Dovecot's stats
# process memory for every user (see their first comment). Whoever can
# connect to a reader socket can also reset Dovecot's metrics: give the
# mailgauge group to mailgauge alone.
service stats {
  unix_listener stats-mailgauge-reader {
    mode = 0660
    group = mailgauge
  }
}

# ---- the metrics: examples/dovecot/mailgauge-stats-2.4.conf ----------------

${_metrics}")

# Replaced only when changed, so an unchanged source rebuilds nothing.
foreach(_f mailgauge.yaml mailgauge.conf)
  file(COPY_FILE ${OUT}/${_f}.new ${OUT}/${_f} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT}/${_f}.new)
endforeach()
