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
# shellcheck source=window_driver.sh
source "$root/tools/window_driver.sh"
program=${KESTROVA_PROGRAM:-$root/build/src/app/kestrova-downloader}
[ -x "$program" ] || die "no program at $program: build it first (make build)"
need_tools Xvfb xdotool import

work=$(mktemp -d)
xvfb_pid=""
program_pid=""
cleanup() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -f "$work/program.log" ]; then cat "$work/program.log" >&2; fi
  stop_process "$program_pid"
  stop_process "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_screen "$work"
cp "$program" "$work/"
native_windows=no start_program "$work/$(basename "$program")" "$work/program.log" "$work/program.log"
main_window
# Let the window paint itself once.
sleep 1
import -display "$DISPLAY" -window root "$out"
echo "wrote $out"
