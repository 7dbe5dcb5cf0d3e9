#!/usr/bin/env bash
# make run: the program against the local imitation of the course site, on this machine.
#
# Builds the program configured for the imitation's hosts in a build folder of its own
# ($RUN_BUILD_DIR, so that `make test`'s build keeps the default endpoints), starts the imitation
# on fixed ports, puts the program into the run folder ($RUN_DIR, where its data/ and download/
# stay from one run to the next) and starts it there. The imitation ends with the program: when
# the program is closed, fails to start or the run is interrupted with Ctrl-C.
#
# Settings (environment, or make variables: make run MAIN_PORT=7490):
#   RUN_BUILD_DIR       build folder (default build-run)
#   RUN_DIR             the program's folder, with data/ and download/ (default run)
#   PASSPORT_PORT, SITE_PASSPORT_PORT, MAIN_PORT, VIDEO_PORT
#                       the imitation's ports, four digits each (7443, 7481, 7480, 7482)
#   SITE_THROTTLE       bytes per second of each video connection (default 262144; 0: no limit)
#   BUILD_TYPE, JOBS, CMAKE_FLAGS as for make test
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=${RUN_BUILD_DIR:-build-run}
run=${RUN_DIR:-run}
passport_port=${PASSPORT_PORT:-7443}
site_passport_port=${SITE_PASSPORT_PORT:-7481}
main_port=${MAIN_PORT:-7480}
video_port=${VIDEO_PORT:-7482}
throttle=${SITE_THROTTLE:-262144}
jobs=${JOBS:-$(nproc)}

say() { echo "make run: $*" >&2; }

# The window driver starts the imitation (start_site) and stops it (stop_process); its lines
# read as make run's.
# shellcheck source=../tools/window_driver.sh
source "$root/tools/window_driver.sh"
die() {
  say "$*"
  exit 1
}

names=(passport site-passport main video)
ports=("$passport_port" "$site_passport_port" "$main_port" "$video_port")
variables=(PASSPORT_PORT SITE_PASSPORT_PORT MAIN_PORT VIDEO_PORT)
for i in "${!ports[@]}"; do
  # Four digits: the join dialog's example address (main host + /1266915-128693.html) must hold
  # no run of five or more digits before the course's two numbers.
  if ! [[ ${ports[$i]} =~ ^[1-9][0-9]{3}$ ]]; then
    say "${variables[$i]}=${ports[$i]} is not a port of four digits (1000 to 9999)"
    exit 2
  fi
done

# The line for a port the imitation cannot take says which setting chooses another.
port_taken_hint() {
  local port=$1 host=$2 variable="" i
  for i in "${!names[@]}"; do [ "${names[$i]}" = "$host" ] && variable=${variables[$i]}; done
  say "port $port (the site imitation's $host host) is taken: end what listens there" \
    "(ss -ltnp 'sport = :$port' names it; another make run?) or choose another port," \
    "make run ${variable:-MAIN_PORT}=<four digits>"
  exit 1
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  say "no screen to show the window on (DISPLAY is not set): run it in a desktop session"
  exit 1
fi

# The imitation makes its CA anew at every start and writes it here; the program trusts the
# file at this fixed path, whatever it holds at the time.
site_dir="$root/$build/site"
ca_file="$site_dir/ca.pem"
state_file="$site_dir/state.txt"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DKESTROVA_WERROR=ON \
  -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=OFF \
  -DKESTROVA_PASSPORT_HOST="127.0.0.1:$passport_port" \
  -DKESTROVA_SITE_PASSPORT_HOST="127.0.0.1:$site_passport_port" \
  -DKESTROVA_MAIN_HOST="127.0.0.1:$main_port" \
  -DKESTROVA_EXTRA_CA_FILE="$ca_file" ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" -j "$jobs" --target kestrova-downloader kestrova-site

# The program's folder is where it keeps data/ and download/. The new program file takes its
# name by a rename, so a copy still running from the last call keeps its own file.
mkdir -p "$run" "$site_dir"
cp "$build/src/app/kestrova-downloader" "$run/.kestrova-downloader.new"
mv -f "$run/.kestrova-downloader.new" "$run/kestrova-downloader"

site_pid=""
trap 'stop_process "$site_pid"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The ready line comes once every server listens; an imitation that cannot listen ends at once.
# Its output goes to site.out and site.err beside its CA.
start_site "$build/tools/site/kestrova-site" "$site_dir" "$passport_port" "$site_passport_port" \
  "$main_port" "$video_port" "$throttle" --state-file "$state_file"

cat >&2 <<EOF

  The Kestrova site imitation runs on 127.0.0.1 (main host http://127.0.0.1:$main_port/).
  Sign in ("登录") with the account 课程学员 and the password kx&a=b+c%41 (or student /
  secret-123), then "我的课程"; right-click the list for "下载选中" or "下载全部".
  The videos land in $run/download/<course>/; the program keeps its state in $run/data/.
  Closing the window hides it to the tray; "结束程序" ends the program and this imitation.

EOF

status=0
"$run/kestrova-downloader" || status=$?
if [ "$status" -ne 0 ]; then
  say "the program ended with exit code $status"
fi
exit "$status"
