#!/usr/bin/env bash
# The whole program through its real window, as a user works it, under Xvfb against the site
# imitation run as a program (its video host throttled, so that downloads take seconds):
#   1. sign in with the Chinese account, whose password holds "&", "=", "+" and "%";
#   2. my courses (toolbar): the list fills with the account's three courses;
#   3. join the free course with the join dialog's example address; my courses again (menu
#      "选项"): the list shows it too;
#   4. "下载全部" from the list's context menu;
#   5. pause with the switch, wait until the transfer stands still, continue;
#   6. the exit command mid-lesson; start again; accept the question; click "继续下载";
#   7. wait for "全部任务下载完成！" (the status line, from the test build's hook).
# Then e2e_check: every video's SHA-256 against the imitation's seed, no ".part" or temporary file
# left, nothing but the program's files in the run folder, data/cookie.txt of mode 0600, the
# marker files gone, and nothing written to the program's home, temporary or working folder.
# On failure the test's output holds the steps reached, the program's and the imitation's
# output, the run folder's files and the path of a screenshot.
#
# Run by ctest (tests/e2e/CMakeLists.txt sets the environment below).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/window_driver.sh
source "$here/../../tools/window_driver.sh"

: "${KESTROVA_E2E_PROGRAM:?the program built for the imitation's hosts}"
: "${KESTROVA_SITE_PROGRAM:?the site imitation program}"
: "${KESTROVA_E2E_CHECK:?the e2e_check program}"
: "${KESTROVA_E2E_SITE_FOLDER:?where the imitation writes the CA the program trusts}"
: "${KESTROVA_E2E_OUTPUT:?where a failure leaves its screenshot}"
: "${KESTROVA_E2E_PORTS:?the imitation's four ports}"
read -r passport_port site_passport_port main_port video_port <<<"$KESTROVA_E2E_PORTS"
need_tools Xvfb xdotool xwininfo xmodmap import
# Each video connection at 512 KiB/s: the 16.5 MiB of the four courses take half a minute, and a
# lesson of 1 MiB two seconds, so that the exit comes while a lesson runs.
throttle=524288

work=$(mktemp -d)
run=$work/run
outside=$work/outside
mkdir -p "$run" "$outside/home" "$outside/tmp" "$outside/work" "$outside/runtime"
chmod 700 "$outside/runtime"
program=$run/$(basename "$KESTROVA_E2E_PROGRAM")
cp "$KESTROVA_E2E_PROGRAM" "$program"
program_out=$work/program.out
program_err=$work/program.err
: >"$program_out"
: >"$program_err"
courses=$run/data/我的课程.txt
xvfb_pid=""
site_pid=""
program_pid=""

cleanup() {
  local status=$?
  set +e
  if [ "$status" -ne 0 ]; then
    mkdir -p "$KESTROVA_E2E_OUTPUT"
    local shot=$KESTROVA_E2E_OUTPUT/failure.png
    if [ -n "$xvfb_pid" ] && import -window root "$shot" 2>/dev/null; then
      echo "---- the screen at the failure: $shot"
    fi
    echo "---- the program's output (both starts)"
    cat "$program_out" "$program_err"
    echo "---- the site imitation's output"
    cat "$KESTROVA_E2E_SITE_FOLDER/site.out" "$KESTROVA_E2E_SITE_FOLDER/site.err" 2>/dev/null
    echo "---- the run folder"
    (cd "$run" && find . -printf '%p %s\n' | sort)
  fi
  if program_running; then
    kill -KILL "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null
  fi
  stop_process "$site_pid"
  stop_process "$xvfb_pid"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

step() {
  echo "[${SECONDS}s] $*"
}

# The program in its run folder, with a home, a temporary folder and a working folder of its own
# that must stay empty.
start_the_program() {
  cd "$outside/work"
  start_program "$program" "$program_out" "$program_err" -u XDG_CONFIG_HOME -u XDG_CACHE_HOME \
    -u XDG_DATA_HOME HOME="$outside/home" TMPDIR="$outside/tmp" XDG_RUNTIME_DIR="$outside/runtime"
  cd "$work"
}

# The status line's texts since line $1 of the program's output (the test build's hook). A
# program that has ended shows no more texts: the wait ends with a line that says so.
status_since() {
  program_running || die "the program ended while waiting for \"$2\""
  tail -n "+$(($1 + 1))" "$program_out" | grep -qxF "status: $2"
}

courses_listed() {
  [ "$(entries_in "$courses")" -eq "$1" ]
}

# The videos under download/ with their sizes and times of change, ".part" files included. The
# time tells of bytes written whatever the engine's layout of a ".part" file (appended, or at
# offsets into a file of full size).
snapshot() {
  find "$run/download" -type f -name '*.flv*' ! -name '*.resume' -printf '%P\t%s\t%T@\n' \
    2>/dev/null | sort
}

part_files() {
  snapshot | awk -F '\t' '$1 ~ /\.part$/ {print $1}' | sort
}

# A lesson's bytes are arriving: a ".part" file is written to.
transfer_running() {
  local before
  before=$(snapshot)
  sleep 0.3
  [ "$before" != "$(snapshot)" ] && [ -n "$(part_files)" ]
}

# A lesson has just begun: a ".part" file that was not there at the last look. The first look
# only notes the files there are.
seen_parts=""
looked_before=no
lesson_just_begun() {
  local now fresh=""
  now=$(part_files)
  if [ "$looked_before" = yes ]; then
    fresh=$(comm -13 <(echo "$seen_parts") <(echo "$now") | grep . || true)
  fi
  seen_parts=$now
  looked_before=yes
  [ -n "$fresh" ]
}

# Nothing arrives for a second.
transfer_stands_still() {
  local before
  before=$(snapshot)
  sleep 1
  [ "$before" = "$(snapshot)" ]
}

snapshot_differs_from() {
  [ "$(snapshot)" != "$1" ]
}

start_screen "$work"
start_site "$KESTROVA_SITE_PROGRAM" "$KESTROVA_E2E_SITE_FOLDER" "$passport_port" \
  "$site_passport_port" "$main_port" "$video_port" "$throttle"
start_the_program
main_window
step "the window is up"

sign_in '课程学员' 'kx&a=b+c%41'
[ -s "$run/data/cookie.txt" ] || die "signed in, yet data/cookie.txt is missing or empty"
step "1: signed in"

click_toolbar 1
wait_until "the account's three courses in the list" courses_listed 3
step "2: my courses listed three courses"

click_toolbar 2
window_named '加入课程'
keys_to "$found_window" Return
answer_box '提示'
open_options_menu
click_menu_item 1 5
wait_until "four courses in the list after joining" courses_listed 4
# The state files are GBK on disk.
iconv -f GB18030 -t UTF-8 "$courses" | grep -q '&t=Linux 免费入门课&u=' ||
  die "the joined free course is not in the list"
step "3: joined the free course; my courses shows four"

click_list_row 0 3
click_menu_item 3 4
wait_until "a lesson downloading after 下载全部" transfer_running
step "4: download all runs"

click_toolbar 3
wait_until "the transfer to stand still after the pause" transfer_stands_still
paused=$(snapshot)
click_toolbar 3
wait_until "the transfer to go on after the continue" snapshot_differs_from "$paused"
step "5: paused and continued"

wait_until "a lesson beginning before the exit" lesson_just_begun
click_toolbar 6
wait_until "the program to end after the exit command" program_ended
wait "$program_pid" || die "the program ended with exit code $? at the exit command"
program_pid=""
[ -f "$run/data/download.ini" ] || die "the exit left no unfinished-download marker"
# The lesson had just begun when the exit was given; whether the stop came before its last byte
# depends on the machine's pace, and both ways must end in whole videos.
step "6: the exit saved the download; kept part-way: $(part_files | tr '\n' ' ')"

mark=$(wc -l <"$program_out")
start_the_program
# The question comes before the main window shows.
answer_box '提示'
main_window
wait_until "the restored download waiting for continue" status_since "$mark" '点击继续恢复下载！'
click_toolbar 3
step "6: started again, restored, continued"

wait_until -t 300 "全部任务下载完成！" status_since "$mark" '全部任务下载完成！'
step "7: 全部任务下载完成！"
click_toolbar 6
wait_until "the program to end" program_ended
wait "$program_pid" || die "the program ended with exit code $? at the last exit"
program_pid=""

"$KESTROVA_E2E_CHECK" "$run" "$(basename "$program")" --course 1266915 2300001 2300002 2300003 \
  --empty "$outside/home" "$outside/tmp" "$outside/work" "$outside/runtime"
step "checked"
