#!/usr/bin/env bash
# Run inside a fresh Debian 13 root by stage.sh: installs /root/mailgauge.deb
# with apt (which fetches its dependencies), runs the installed program, then
# purges the package and looks for anything of it left behind. The first
# failure ends it with one line "package.sh: what broke".
set -uo pipefail
broke() {
  echo "package.sh: $*"
  exit 1
}
. "$(dirname "$0")/install_deb.sh"

install_deb
dpkg-query -W -f='${Status}' mailgauge | grep -q 'install ok installed' || broke "the package is not installed"
/usr/bin/mailgauge --help >/dev/null 2>&1 || broke "the installed /usr/bin/mailgauge does not run"
ldd /usr/bin/mailgauge | grep -q 'not found' && broke "libraries missing: $(ldd /usr/bin/mailgauge | grep 'not found')"
getent passwd mailgauge >/dev/null || broke "the package made no mailgauge user"
[ "$(stat -c %U /var/log/tamsel-exporter 2>/dev/null)" = mailgauge ] ||
  broke "the package made no /var/log/tamsel-exporter owned by mailgauge"
# A log file, as a running service leaves one: purge must take it too.
echo test >/var/log/tamsel-exporter/mailgauge.log

mapfile -t owned < <(dpkg-query -L mailgauge)
"${apt[@]}" purge mailgauge || broke "apt-get purge mailgauge failed"
dpkg-query -W mailgauge >/dev/null 2>&1 && broke "dpkg still knows the package after purge"
left=()
for p in "${owned[@]}" /var/log/tamsel-exporter /etc/tamsel-exporter; do
  # Shared folders (/usr/bin, ...) stay; files and our own folders must go.
  if [ -e "$p" ] && { [ ! -d "$p" ] || [[ $p == *mailgauge* ]] || [[ $p == *tamsel-exporter* ]]; }; then
    left+=("$p")
  fi
done
[ ${#left[@]} = 0 ] || broke "purge left ${left[*]}"
echo "package.sh: installed, ran and purged cleanly"
