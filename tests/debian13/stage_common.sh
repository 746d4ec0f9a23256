# shellcheck shell=bash
# Sourced by the stages that run inside cached Debian roots (tests/debian13/stage.sh,
# tests/debian12/stage.sh), after they set ROOT (the checkout), LOGS and APT_CACHE
# (where apt's downloads are kept between runs).

# stage_start NAME: the stage's tally (pass, fail and skip name their check
# NAME_STEP; finish prints "NAME: N passed, N failed, N skipped" and exits, 1
# on any failure), the end of a stage not run as root, its log and apt folders,
# and the removal, when it ends, of the root copies it lists in copies.
stage_start() {
  STAGE=$1
  TALLY_PREFIX=${STAGE}_
  # shellcheck source=../../scripts/tally.sh
  source "$ROOT/scripts/tally.sh"
  if [ "$(id -u)" != 0 ]; then
    skip stage "needs root (chroot)"
    finish
  fi
  mkdir -p "$LOGS" "$APT_CACHE/partial"
  copies=()
  trap stage_cleanup EXIT
}

finish() {
  tally_end "$STAGE"
  exit
}

# readme_steps RELEASE DIR DEB: the step "scrape": installs the package DEB in
# the root DIR as the README's section for Debian RELEASE says, then runs and
# scrapes it there with no network but the loopback (scrape.sh).
readme_steps() {
  local release=$1 dir=$2 deb=$3 status
  cp "$deb" "$dir/root/mailgauge.deb"
  in_root 900 "$dir" bash "$ROOT/tests/debian13/scrape.sh" install "$release" >"$LOGS/scrape.log" 2>&1
  status=$?
  if [ "$status" = 0 ]; then
    IN_ROOT_NET=1 in_root 300 "$dir" bash "$ROOT/tests/debian13/scrape.sh" run "$release" >>"$LOGS/scrape.log" 2>&1
    status=$?
  fi
  if [ "$status" = 0 ]; then
    pass scrape
  else
    fail scrape "$(why "$status" "$LOGS/scrape.log")"
  fi
}

stage_cleanup() {
  local d
  for d in "${copies[@]}"; do
    rm -rf "$d"
  done
}

# in_root SECONDS DIR CMD...: runs CMD in the root DIR with the checkout (or
# IN_ROOT_SRC) at its own path, mounted after the root's fresh /tmp so that a
# checkout under /tmp stays seen, in mount and pid namespaces of its own, so
# whatever it starts (Dovecot, mailgauge) ends with it and no mount reaches
# the host; terminals (for the logger's colour test and apt) from a devpts of
# its own. With IN_ROOT_NET=1 also in a network namespace with only the
# loopback interface.
in_root() {
  local seconds=$1 dir=$2 net=()
  shift 2
  [ "${IN_ROOT_NET:-0}" = 1 ] && net=(--net)
  timeout --kill-after=10 "$seconds" unshare --mount --pid "${net[@]}" --fork --kill-child --propagation private sh -c '
    dir=$1 src=$2 apt=$3 net=$4
    shift 4
    { [ "$net" = 0 ] || ip link set lo up; } &&
      mount -t proc proc "$dir/proc" &&
      mount -t devpts -o newinstance,ptmxmode=0666 devpts "$dir/dev/pts" &&
      mount --bind "$dir/dev/pts/ptmx" "$dir/dev/ptmx" &&
      mount -t tmpfs tmpfs "$dir/tmp" &&
      mkdir -p "$dir$src" && mount --bind "$src" "$dir$src" &&
      mount --bind "$apt" "$dir/var/cache/apt/archives" &&
      exec chroot "$dir" "$@"' sh "$dir" "${IN_ROOT_SRC:-$ROOT}" "$APT_CACHE" "${IN_ROOT_NET:-0}" "$@"
}

# why STATUS LOG: what went wrong: a time bound that ran out, else the line
# of LOG that says it, else its last line.
why() {
  local line
  if [ "$1" = 124 ] || [ "$1" = 137 ]; then
    echo "stopped at its time bound (log in $2)"
    return
  fi
  line=$(grep -E '^[a-z_]+\.sh: ' "$2" 2>/dev/null | tail -n 1)
  [ -n "$line" ] || line=$(grep -E -m 1 'error:|Error|FAILED|E: |fatal' "$2" 2>/dev/null)
  [ -n "$line" ] || line=$(tail -n 1 "$2" 2>/dev/null)
  echo "${line:-no output} (log in $2)"
}
