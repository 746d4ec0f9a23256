# shellcheck shell=bash
# Sourced by the scripts stage.sh runs inside a Debian 13 root (after they
# define broke): install_deb installs /root/mailgauge.deb with apt, which
# fetches its dependencies; the root's package lists may be older than the
# mirror, so they are refreshed once on failure.
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -q -y -o Acquire::Retries=2 -o Acquire::http::Timeout=30 -o APT::Install-Recommends=false
  -o DPkg::Lock::Timeout=60)

install_deb() {
  "${apt[@]}" install /root/mailgauge.deb ||
    { "${apt[@]}" update && "${apt[@]}" install /root/mailgauge.deb; } ||
    broke "apt-get install of the package failed (its dependencies do not resolve on Debian 13?)"
}
