#!/usr/bin/env bash
# package_test.sh CPACK BUILD-DIR: the .deb of this build, as a Debian user
# gets it. Makes it with CPack (the build's CPackConfig.cmake), then checks:
#   - lintian reports no error (E: line); its whole report is printed
#   - the package holds the programs, the module folder, the manual pages,
#     the bash completion and Debian's documentation files
#   - each manual page renders with `man -l` without a formatter warning,
#     names every option the installed program's --help lists (pm-host's
#     commands' too), and holds no path of the build machine
#   - the completion file loads in bash and registers the three programs, and
#     completes commands, options, choices and SOURCE (a sender started here,
#     found through `pm-host list --once`) as the table below says
# Status 77 (skipped) where lintian or man is not installed (scripts/deps).
set -uo pipefail
cpack=$1 build=$2
for tool in lintian man dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "$tool not found: the package test is skipped (scripts/deps installs it)"; exit 77; }
done

work=$(mktemp -d)
sender=""
cleanup() {
  if [ -n "$sender" ]; then kill "$sender" 2>/dev/null; wait "$sender" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"

# lintian: as root too (scripts/test runs as root), where it wants to be told.
lintian --allow-root --info "$deb" >"$work/lintian.log" 2>&1
cat "$work/lintian.log"
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||' >"$work/contents"
for path in \
    usr/bin/pm-host usr/bin/pm-runner usr/bin/ndi-testsrc \
    usr/lib/pm-ndisource/libtaskndisource.so usr/lib/pm-ndisource/libndi-loopback.so \
    usr/share/man/man1/pm-host.1.gz usr/share/man/man1/pm-runner.1.gz usr/share/man/man1/ndi-testsrc.1.gz \
    usr/share/bash-completion/completions/pm-host usr/share/bash-completion/completions/pm-runner \
    usr/share/bash-completion/completions/ndi-testsrc \
    usr/share/doc/pm-ndisource/copyright usr/share/doc/pm-ndisource/changelog.Debian.gz \
    usr/share/lintian/overrides/pm-ndisource; do
  grep -qx "$path" "$work/contents" || fail "the package has no $path"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin

# Every option of PROGRAM [COMMAND] --help, as the page must name it.
options_of() { "$bin/$1" "${@:2}" --help | grep -oE '^  -[^ ]+' | tr ',' '\n' | sed 's/^ *//'; }
for program in pm-host pm-runner ndi-testsrc; do
  page=$root/usr/share/man/man1/$program.1.gz
  [ -f "$page" ] || continue
  if ! MANWIDTH=200 man --warnings -l "$page" >"$work/page" 2>"$work/page.err" || [ -s "$work/page.err" ]; then
    fail "man -l $program.1.gz:"; cat "$work/page.err"
  fi
  grep -q "^NAME" "$work/page" || fail "$program.1.gz renders no NAME section"
  expected=$(options_of "$program")
  commands=$("$bin/$program" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
  for command in $commands; do
    grep -q "^${program^^} ${command^^}\$" "$work/page" || fail "$program.1.gz has no section for $command"
    expected+=$'\n'$(options_of "$program" "$command")
  done
  for option in $(sort -u <<<"$expected"); do
    grep -qF -- "$option" "$work/page" || fail "$program.1.gz does not name $option"
  done
  if zgrep -qF -e "$build" -e "$(readlink -f "$build")" "$page"; then fail "$program.1.gz holds the build folder's path"; fi
done

# Completion: loads and registers, through each installed name.
completions=$root/usr/share/bash-completion/completions
for program in pm-host pm-runner ndi-testsrc; do
  bash -c 'source "$1" && complete -p "$2"' _ "$completions/$program" "$program" >/dev/null \
    || fail "$completions/$program does not register $program"
done

# A sender for SOURCE, in a registry folder of this test only.
export NDI_LOOPBACK_DIR=$work/registry
mkdir -p "$NDI_LOOPBACK_DIR"
"$bin/ndi-testsrc" --name "package test" --no-audio --width 64 --height 36 --fps 5 --seconds 60 >/dev/null 2>&1 &
sender=$!

# complete WORDS...: what completing the last word offers, one a line, sorted.
complete_words() {
  PATH=$bin:$PATH bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _pm_ndisource; printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completions/pm-host" "$@"
}
# The table: the words of a line (the last one being completed, '' empty),
# then what must be offered, '|'-separated; '*' matches any text.
while IFS=';' read -r words expected; do
  eval "set -- $words"
  got=""
  # SOURCE comes from discovery: the sender may take a moment to appear.
  for attempt in 1 2 3 4 5; do
    got=$(complete_words "$@" | paste -sd '|')
    # shellcheck disable=SC2053
    [[ $got == $expected ]] && break
    sleep 1
  done
  # shellcheck disable=SC2053
  [[ $got == $expected ]] || fail "completing '$words': got '$got', want '$expected'"
done <<'EOF'
pm-host '';demo|list|probe|receive
pm-host re;receive
pm-host --runner x --quiet l;list
pm-host receive --band;--bandwidth
pm-host receive --bandwidth '';audio_only|highest|lowest
pm-host -v receive --tally = p;preview
pm-host probe --seconds '';
pm-host probe --json '';* (package test)
pm-host receive 'X (y)' '';
pm-host list --o;--once
pm-runner --mod;--module
ndi-testsrc --pattern b;bars|blocks
ndi-testsrc --width '';
EOF

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
