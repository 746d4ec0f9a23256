#!/usr/bin/env bash
# Command lines that end in the option parser, against a golden file: the help
# in each layout, the man page, both completion scripts, completion candidates,
# and the error line and exit status of every kind of bad command line. Each
# case runs the binary as "mailgauge" from a folder holding its arguments
# files, with COLUMNS unset and no terminal, so the output is the same anywhere.
#
#   command_line_test.sh [--refresh]   (--refresh rewrites golden/command_line)

source "$(dirname "$0")/lib.sh"
e2e_require_bin

GOLDEN=$E2E_DIR/golden/command_line
HELP=$E2E_ROOT/tests/fixtures/flags/help_at_80
REFRESH=0
[ "${1:-}" = --refresh ] && REFRESH=1

d=$(e2e_tmpdir)
ln -s "$(realpath "$MAILGAUGE_BIN")" "$d/mailgauge"
printf -- '--use_ratelimit\n# a comment\n--rate_limit_size=x\n' >"$d/bad_value"
printf -- '--insecure\n--help\n' >"$d/help"
printf -- '@loop_b\n' >"$d/loop_a"
printf -- '@loop_a\n' >"$d/loop_b"

# One case a line: optional VAR=value words, then the arguments (shell words).
# Every case ends in the parser, so nothing is served and no file is read
# but arguments files.
cases=$(
  cat <<'CASES'
-h
--help
--no-help
COLUMNS=40 --help
COLUMNS=abc --help
COLUMNS=-5 --help
--help-long
COLUMNS=200 --help-long
--help-man
--help-man --port
--completion-script-bash
--completion-script-zsh
--completion-bash
--completion-bash ''
--completion-bash --r
--completion-bash --insecure -c x --
--completion-bash -c
--completion-bash --port --c
--version
--port 9200
-x
-
-hx
--no-config
--insecure=false
--no-insecure=1
--insecure --insecure
-c /a --config=/b
--config
-c
--config --insecure
--rate_limit_size=abc
--rate_limit_size=1e400
--rate_limit_size 99999999999999999999
--rate_limit_size -5
--rate_limit_interval=100
--rate_limit_interval=1x
positional
-- -c
@missing
@
@loop_a
@bad_value
@help
--port --help
--rate_limit_size=x --help
-s ftp://x --port
CASES
)

got=$d/got
: >"$got"
stuck=""
while IFS= read -r line; do
  env_words=()
  while [[ $line =~ ^([A-Z]+=[^ ]*)\ (.*)$ ]]; do
    env_words+=("${BASH_REMATCH[1]}")
    line=${BASH_REMATCH[2]}
  done
  eval "set -- $line"
  (cd "$d" && env -u COLUMNS "${env_words[@]}" timeout 10 ./mailgauge "$@" >"$d/out" 2>"$d/err" </dev/null)
  status=$?
  [ "$status" = 124 ] && stuck+=" [$line]"
  {
    printf '=== %s\nstatus %s\n--- stdout\n' "${env_words[*]+${env_words[*]} }$line" "$status"
    cat "$d/out"
    printf '\n--- stderr\n'
    cat "$d/err"
    printf '\n'
  } >>"$got"
done <<<"$cases"

# The help at 80 columns, which several cases print, is pinned once, in the
# fixture the unit tests share; the golden file names it in its place.
python3 - "$HELP" "$got" <<'EOF'
import sys
help_text = open(sys.argv[1]).read()
with open(sys.argv[2]) as f:
    got = f.read()
with open(sys.argv[2], "w") as f:
    f.write(got.replace(help_text, "<the help at 80 columns, as in tests/fixtures/flags/help_at_80>\n"))
EOF

if [ "$REFRESH" = 1 ]; then
  cp "$got" "$GOLDEN"
  skip command_line "golden file rewritten"
elif [ -n "$stuck" ]; then
  fail command_line "still running after 10 s:$stuck"
elif ! diff -u "$GOLDEN" "$got" >"$d/diff"; then
  fail command_line "output differs from golden/command_line: $(grep -m 4 '^[-+][^-+]' "$d/diff" | paste -sd' ')"
  tail_of "$d/diff" 40
else
  pass command_line
fi
