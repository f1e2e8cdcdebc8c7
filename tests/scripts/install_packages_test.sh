#!/usr/bin/env bash
# The decisions of scripts/install-packages, against stand-in apt-get,
# apt-cache, dpkg-query and sudo first on PATH that keep a fake archive in a
# temporary folder: no real package is looked at or touched.
#
#   install_packages_test.sh <path of scripts/install-packages>
#
# The stand-in apt-cache prints far more than a pipe holds after the line
# that matters, so a reader that stops early (grep -q under pipefail) sees
# its writer die of SIGPIPE and the script misjudges the package.
set -euo pipefail

script="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Readable by every user: the refusal case runs as nobody when this runs as
# root, wherever the clone sits.
chmod 755 "$work"
bin="$work/bin"
mkdir "$bin"
cp "$script" "$work/install-packages"

cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
# dpkg-query -W -f='${Status}' PACKAGE
package="${!#}"
if grep -qx "$package" "$FAKE_ARCHIVE/installed" 2>/dev/null; then
  # Written by the shell itself, so that a reader that stops early kills
  # this process with SIGPIPE, as it would kill the real one.
  printf 'install ok installed\n%200000s\n' ''
  exit 0
fi
echo "dpkg-query: no packages found matching $package" >&2
exit 1
EOF

cat >"$bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
# apt-cache policy PACKAGE
package="$2"
echo "$package:"
echo "  Installed: (none)"
if grep -qx "$package" "$FAKE_ARCHIVE/offered" 2>/dev/null; then
  echo "  Candidate: 1.0-1"
else
  echo "  Candidate: (none)"
fi
echo "  Version table:"
for ((i = 0; i < 4000; i++)); do
  echo "     0.$i-1 500        500 http://deb.example.org/debian bookworm/main amd64 Packages"
done
EOF

cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE_ARCHIVE/calls"
case "$1" in
  update)
    if [[ -f "$FAKE_ARCHIVE/offered-after-update" ]]; then
      cat "$FAKE_ARCHIVE/offered-after-update" >>"$FAKE_ARCHIVE/offered"
    fi
    ;;
  install)
    if [[ -f "$FAKE_ARCHIVE/install-fails" ]]; then
      for ((i = 1; i <= 50; i++)); do echo "Unpacking line $i"; done
      echo "E: Sub-process /usr/bin/dpkg returned an error code (1)"
      exit 100
    fi
    for word in "${@:2}"; do
      [[ "$word" == -* ]] || echo "$word" >>"$FAKE_ARCHIVE/installed"
    done
    ;;
esac
EOF

# Runs the command when sudo may be used without a password; otherwise
# refuses as sudo -n does.
cat >"$bin/sudo" <<'EOF'
#!/usr/bin/env bash
if [[ -f "$FAKE_ARCHIVE/no-sudo" ]]; then
  echo "sudo: a password is required" >&2
  exit 1
fi
[[ "$1" == "-n" ]] && shift
exec "$@"
EOF
chmod 755 "$bin"/*

failures=0
fail() {
  echo "FAIL: $case_name: $1" >&2
  echo "--- exit $rc; stdout:" >&2
  cat "$work/out" >&2
  echo "--- stderr:" >&2
  cat "$work/err" >&2
  echo "--- calls:" >&2
  cat "$FAKE_ARCHIVE/calls" 2>/dev/null >&2 || true
  failures=$((failures + 1))
}

# A fresh archive: start_case NAME INSTALLED OFFERED [OFFERED_AFTER_UPDATE].
start_case() {
  case_name="$1"
  export FAKE_ARCHIVE="$work/archive-$1"
  mkdir -p "$FAKE_ARCHIVE"
  chmod 755 "$FAKE_ARCHIVE"
  printf '%s\n' $2 >"$FAKE_ARCHIVE/installed"
  printf '%s\n' $3 >"$FAKE_ARCHIVE/offered"
  if [[ -n "${4:-}" ]]; then printf '%s\n' $4 >"$FAKE_ARCHIVE/offered-after-update"; fi
  : >"$FAKE_ARCHIVE/calls"
  printf 'test: alpha beta gamma\n' >"$FAKE_ARCHIVE/packages.txt"
}

# Runs the script of the clone (or the given command line) on the fake
# archive; the exit status in $rc, the output in $work/out and $work/err.
run() {
  rc=0
  PATH="$bin:$PATH" "${@:-$script}" --packages-file "$FAKE_ARCHIVE/packages.txt" test \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
}

calls() { cat "$FAKE_ARCHIVE/calls"; }

expect_output() {  # expect_output FILE TEXT
  grep -qF -- "$2" "$work/$1" || fail "the $1 does not say '$2'"
}

start_case all-present "alpha beta gamma" "alpha beta gamma"
run
((rc == 0)) || fail "exit $rc, expected 0"
[[ -z "$(calls)" ]] || fail "apt-get was called with everything present"
expect_output out "all present"

start_case missing-offered "beta" "alpha beta gamma"
run
((rc == 0)) || fail "exit $rc, expected 0"
[[ "$(calls)" == "apt-get install -y -qq --no-install-recommends alpha gamma" ]] \
  || fail "expected one install of exactly the missing packages"
expect_output out "installing alpha gamma"

start_case offered-after-update "alpha" "alpha beta" "gamma"
run
((rc == 0)) || fail "exit $rc, expected 0"
[[ "$(calls)" == $'apt-get update -qq\napt-get install -y -qq --no-install-recommends beta gamma' ]] \
  || fail "expected one list refresh, then one install of the missing packages"
expect_output out "updating the package lists"

start_case never-offered "alpha" "alpha beta"
run
((rc == 1)) || fail "exit $rc, expected 1"
[[ "$(calls)" == "apt-get update -qq" ]] || fail "expected one list refresh and no install"
expect_output err "not available from the package archive: gamma"
expect_output err "missing: beta gamma"
expect_output err "apt-get install --no-install-recommends beta gamma"

start_case install-fails "" "alpha beta gamma"
touch "$FAKE_ARCHIVE/install-fails"
run
((rc == 1)) || fail "exit $rc, expected 1"
expect_output err "E: Sub-process /usr/bin/dpkg returned an error code (1)"
expect_output err "apt-get could not install them"
if grep -qx "Unpacking line 1" "$work/err"; then fail "more than the last lines of apt-get"; fi

start_case no-root-no-sudo "" "alpha beta gamma"
touch "$FAKE_ARCHIVE/no-sudo"
if ((EUID != 0)); then
  run
elif command -v setpriv >/dev/null 2>&1; then
  run setpriv --reuid=65534 --regid=65534 --clear-groups "$work/install-packages"
else
  echo "SKIP: $case_name: root, and no setpriv to become another user"
  rc=skipped
fi
if [[ "$rc" != skipped ]]; then
  ((rc == 1)) || fail "exit $rc, expected 1"
  [[ -z "$(calls)" ]] || fail "apt-get was called without root"
  expect_output err "not root, and sudo cannot be used without a password"
  expect_output err "sudo apt-get install --no-install-recommends alpha beta gamma"
fi

if ((failures > 0)); then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "install-packages: every decision as expected"
