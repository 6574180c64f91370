#!/usr/bin/env bash
# The desktop entry's StartupWMClass must name the class the real window
# carries, or desktops show the running app as a second, icon-less entry.
# Usage: wm_class_test.sh <rivuzov executable> <desktop file>
set -euo pipefail
exe=$1
desktop=$2
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }

expected=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ -n "$expected" ] || { echo "$desktop has no StartupWMClass" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"

# Own folders and bundle identifier, so no other running copy takes this
# launch for its second one; a deployment nobody listens on keeps it on the
# connection page.
HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state \
XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/run \
VELK_TEST_BUNDLE_ID="test.velk.wmclass$$" VELK_TEST_DEPLOYMENT_URL="https://127.0.0.1:9" \
  "$exe" >"$tmp/out.log" 2>&1 &
pid=$!

classes=""
for _ in $(seq 1 240); do
  kill -0 "$pid" 2>/dev/null || { echo "rivuzov ended early:" >&2; cat "$tmp/out.log" >&2; exit 1; }
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null || true); do
    line=$(xprop -id "$w" WM_CLASS 2>/dev/null || true)
    case $line in *'= "'*) classes=$line; break 2 ;; esac
  done
  sleep 0.25
done
[ -n "$classes" ] || { echo "no visible window of rivuzov within 60 s" >&2; cat "$tmp/out.log" >&2; exit 1; }

# WM_CLASS(STRING) = "instance", "Class"; desktops match either.
instance=$(sed -n 's/^[^"]*"\([^"]*\)", "\([^"]*\)".*/\1/p' <<<"$classes")
class=$(sed -n 's/^[^"]*"\([^"]*\)", "\([^"]*\)".*/\2/p' <<<"$classes")
if [ "$instance" != "$expected" ] && [ "$class" != "$expected" ]; then
  echo "StartupWMClass=$expected, but the window reports $classes" >&2
  exit 1
fi
echo "window class $classes matches StartupWMClass=$expected"
