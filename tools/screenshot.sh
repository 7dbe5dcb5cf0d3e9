#!/usr/bin/env bash
# Usage: tools/screenshot.sh OUT.png
# Starts the built program on a virtual X screen (Xvfb), waits for its main window, writes a PNG
# of the whole screen and ends the program and the screen again. Installs nothing: build first
# (make build, or cmake --build build). The program runs from a copy in a temporary folder, so
# the folders it makes beside itself do not land in the build tree.
# KESTROVA_PROGRAM overrides the program's path (default: build/src/app/kestrova-downloader).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUT.png" >&2
  exit 2
fi
out=$1
root=$(cd "$(dirname "$0")/.." && pwd)
program=${KESTROVA_PROGRAM:-$root/build/src/app/kestrova-downloader}
if [ ! -x "$program" ]; then
  echo "no program at $program: build it first (make build)" >&2
  exit 1
fi
for tool in Xvfb xdotool import xdpyinfo; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=""
program_pid=""
cleanup() {
  if [ -n "$program_pid" ]; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses; another Xvfb may take the same number at the same moment, so a
# server that does not come up is retried on the next number.
display=99
started=no
for _ in $(seq 1 20); do
  while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do
    display=$((display + 1))
  done
  Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    if xdpyinfo -display ":$display" >/dev/null 2>&1; then
      started=yes
      break
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$started" = yes ] && break
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
  display=$((display + 1))
done
if [ "$started" != yes ]; then
  echo "Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

cp "$program" "$work/"
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$work/$(basename "$program")" >"$work/program.log" 2>&1 &
program_pid=$!

if ! DISPLAY=":$display" timeout 30 xdotool search --sync --onlyvisible --name 'Kestrova' \
    >/dev/null; then
  echo "the main window did not appear" >&2
  cat "$work/program.log" >&2
  exit 1
fi
# Let the window paint itself once.
sleep 1
import -display ":$display" -window root "$out"
echo "wrote $out"
