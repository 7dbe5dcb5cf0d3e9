#!/usr/bin/env bash
# Usage: tools/readme-picture.sh [OUT.png]      (default: docs/main-window.png)
# The README's picture: the main window with the course list and a download running. On a
# virtual X screen, against the site imitation, the program signs in with the Chinese account,
# lists its courses and downloads all of them; once the status line shows the progress, the
# window is photographed, cut out of the screen and reduced to a few colours, so that the PNG
# stays small.
#
# It uses the end-to-end test's build of the program (its endpoints are the imitation's hosts on
# the test's ports): make build first. Installs nothing. BUILD_DIR overrides the build folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=window_driver.sh
source "$root/tools/window_driver.sh"
out=${1:-$root/docs/main-window.png}
build=${BUILD_DIR:-$root/build}
program=$build/tests/e2e/kestrova-downloader-e2e
site=$build/tools/site/kestrova-site
[ -x "$program" ] && [ -x "$site" ] || die "no build in $build: make build first"
need_tools Xvfb xdotool xwininfo xmodmap import convert

# The ports the build was configured with.
port() {
  sed -n "s/^KESTROVA_E2E_$1_PORT:STRING=//p" "$build/CMakeCache.txt"
}
ports=("$(port PASSPORT)" "$(port SITE_PASSPORT)" "$(port MAIN)" "$(port VIDEO)")

work=$(mktemp -d)
xvfb_pid=""
site_pid=""
program_pid=""
cleanup() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/program.out" "$work/program.err" "$build/tests/e2e/site/site.err" 2>/dev/null >&2
  fi
  stop_process "$program_pid"
  stop_process "$site_pid"
  stop_process "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_screen "$work"
# Slow enough that the first lesson is still running when the picture is taken.
start_site "$site" "$build/tests/e2e/site" "${ports[@]}" 262144
mkdir -p "$work/run"
cp "$program" "$work/run/"
start_program "$work/run/$(basename "$program")" "$work/program.out" "$work/program.err" \
  HOME="$work" TMPDIR="$work"
main_window

sign_in '课程学员' 'kx&a=b+c%41'
click_toolbar 1
list_filled() {
  grep -q '^status: 我的课程信息获取完成！$' "$work/program.out"
}
wait_until "the course list" list_filled
click_list_row 0 3
click_menu_item 3 4
# A progress line with a speed above zero: the transfer runs and the bar shows.
progress_shown() {
  grep -q '^status: 进行下载第1个视频——[1-9][0-9]*KB/S——已下载[1-9]' "$work/program.out"
}
wait_until "the download's progress line" progress_shown
# Out of the window, so that no button shows the hover frame.
xdotool mousemove 0 0
sleep 0.5

read -r x y width height _ <<<"$(window_geometry "$main_window_id")"
import -window root "$work/screen.png"
mkdir -p "$(dirname "$out")"
convert "$work/screen.png" -crop "${width}x${height}+$x+$y" +repage -colors 48 "PNG8:$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
