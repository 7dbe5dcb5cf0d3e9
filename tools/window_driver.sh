# Sourced by the scripts that show or drive the real program on a virtual X screen
# (tools/screenshot.sh, tools/readme-picture.sh, tests/e2e/window_end_to_end.sh): a virtual
# screen, the site imitation run as a program, the program in a run folder, and clicks and keys
# as a user gives them, each step waiting for a state (a window, a file) rather than for a time.
# make run (scripts/run-local.sh) takes its start and stop of the site imitation from here too.
#
# To be driven, the program runs with Qt's native child windows (QT_USE_NATIVE_WINDOWS=1): every
# widget is an X window of its own, so the toolbar's buttons, the list and the menus can be found
# by their geometry from outside. The widgets and the program's code are the same as without it.
#
# Every function that cannot reach its state calls `die`, which prints one line and ends the
# calling script with exit code 1 (its EXIT trap cleans up).

# How long one wait goes on before the step counts as hung. Never an expectation on speed.
: "${DRIVER_HANG_GUARD:=60}"

die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "missing $tool (scripts/install-deps.sh installs it)"
  done
}

# Waits until the command succeeds, polling; dies with the description after the hang guard.
# The guard may be given first: wait_until -t 120 "what" command...
wait_until() {
  local guard=$DRIVER_HANG_GUARD
  if [ "$1" = "-t" ]; then
    guard=$2
    shift 2
  fi
  local what=$1
  shift
  local end=$((SECONDS + guard))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || die "waited ${guard}s in vain for $what"
    sleep 0.1
  done
}

# Starts Xvfb on a display number nobody uses and sets DISPLAY and xvfb_pid. The server picks the
# number itself and writes it once it takes connections (-displayfd): a number picked here could
# be taken by another Xvfb starting at the same moment, and a look at that number would then find
# the other server, which goes away with its own test. $1: a folder for the server's log.
start_screen() {
  local log=$1/xvfb.log number_file=$1/xvfb.display display=""
  : >"$number_file"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number_file" >"$log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 150); do
    # The number is complete once its line has ended.
    if [ "$(tail -c 1 "$number_file" | od -An -c | tr -d ' ')" = '\n' ]; then
      display=$(head -n 1 "$number_file")
      break
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$display" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
    die "Xvfb did not start: $(tr '\n' ' ' <"$log")"
  fi
  export DISPLAY=":$display"
}

# Starts the site imitation program and waits for its ready line; sets site_pid.
#   start_site PROGRAM FOLDER PASSPORT SITE_PASSPORT MAIN VIDEO THROTTLE [more options...]
# FOLDER receives its CA (ca.pem), its ready line (site.out) and its errors (site.err). A port
# that is taken ends the script with one line that names it; a caller that defines
# `port_taken_hint PORT HOST` says that line its own way (the function is called first, and the
# generic line follows only if it returns).
start_site() {
  local program=$1 folder=$2 passport=$3 site_passport=$4 main=$5 video=$6 throttle=$7
  shift 7
  mkdir -p "$folder"
  # Emptied here, not by the background start's redirection, which may come later than the first
  # look for the ready line and leave an earlier run's line to be found.
  : >"$folder/site.out"
  : >"$folder/site.err"
  "$program" --passport-port "$passport" --site-passport-port "$site_passport" \
    --main-port "$main" --video-port "$video" --cert-dir "$folder" --throttle "$throttle" "$@" \
    >"$folder/site.out" 2>"$folder/site.err" &
  site_pid=$!
  site_ready() {
    grep -q '^kestrova-site ready ' "$folder/site.out" || ! kill -0 "$site_pid" 2>/dev/null
  }
  wait_until "the site imitation's ready line" site_ready
  if ! grep -q '^kestrova-site ready ' "$folder/site.out"; then
    local taken port host
    taken=$(sed -n 's/.*cannot listen on 127\.0\.0\.1:\([0-9]*\) for the \(.*\) host.*/\1 \2/p' \
      "$folder/site.err" | head -n 1)
    if [ -n "$taken" ]; then
      port=${taken%% *}
      host=${taken#* }
      if declare -F port_taken_hint >/dev/null; then port_taken_hint "$port" "$host"; fi
      die "port $port ($host host) is taken: end what listens there (ss -ltnp names it)"
    fi
    die "the site imitation did not start: $(tr '\n' ' ' <"$folder/site.err")"
  fi
}

stop_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Starts the program file, with native child windows unless native_windows=no; sets program_pid,
# program_file and program_native (yes or no).
#   start_program PROGRAM_FILE OUT ERR [env arguments: -u NAME..., NAME=VALUE...]
start_program() {
  program_file=$1
  local out=$2 err=$3 native=(QT_USE_NATIVE_WINDOWS=1)
  shift 3
  program_native=yes
  [ "${native_windows:-yes}" = no ] && native=() && program_native=no
  env -u QT_USE_NATIVE_WINDOWS "$@" QT_QPA_PLATFORM=xcb "${native[@]}" "$program_file" \
    >>"$out" 2>>"$err" &
  program_pid=$!
}

program_running() {
  [ -n "${program_pid:-}" ] && kill -0 "$program_pid" 2>/dev/null
}

program_ended() {
  ! program_running
}

# Waits for a visible window whose name is exactly $1 and sets found_window to its id. (Results
# come back in variables: a function that dies inside $(...) would only end the subshell.)
window_named() {
  local name=$1
  found_window=""
  find_named() {
    found_window=$(xdotool search --onlyvisible --name "^${name}\$" 2>/dev/null | head -n 1)
    [ -n "$found_window" ]
  }
  wait_until "a window named \"$name\"" find_named
}

window_gone() {
  ! xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1
}

click_at() {
  xdotool mousemove "$1" "$2" click "${3:-1}"
}

# Keys into a window: without a window manager the keyboard focus goes nowhere by itself, so the
# window is given it first (and a box that closes does not hand it back).
keys_to() {
  local id=$1
  shift
  xdotool windowfocus --sync "$id"
  xdotool key --clearmodifiers "$@"
}

# Types a text into a window. Characters the keyboard map lacks (Chinese) first get keycodes of
# their own, which they keep: left to itself, xdotool binds each such character in turn to one
# scratch keycode, and a program that reads the changed map late (on a loaded machine) reads the
# next character's binding and types a wrong character or none.
type_into() {
  local id=$1 text=$2 code keymap spare=() bindings=() next=0
  keymap=$(xmodmap -pke)
  read -r -a spare <<<"$(awk 'NF == 3 {print $2}' <<<"$keymap" | tr '\n' ' ')"
  for code in $(printf '%s' "$text" | iconv -f UTF-8 -t UTF-32BE | od -An -v -tx4 --endian=big |
    tr ' ' '\n' | sort -u); do
    local keysym
    keysym=U$(printf '%X' $((16#$code)))
    [ $((16#$code)) -gt 127 ] || continue
    grep -q " $keysym\( \|\$\)" <<<"$keymap" && continue
    [ "$next" -lt "${#spare[@]}" ] || die "no free keycode left for the characters of \"$text\""
    bindings+=(-e "keycode ${spare[$next]} = $keysym")
    next=$((next + 1))
  done
  [ "${#bindings[@]}" -eq 0 ] || xmodmap "${bindings[@]}"
  xdotool windowfocus --sync "$id"
  xdotool type --delay 30 "$text"
}

# Answers a message box named $1 (default "提示") with Return, its default button.
answer_box() {
  local name=${1:-提示}
  window_named "$name"
  keys_to "$found_window" Return
  wait_until "the box \"$name\" to close" window_gone "$name"
}

# Waits for the main window of the program just started; sets main_window_id.
main_window() {
  main_window_id=""
  main_window_up() {
    program_running || die "the program ended before its window came up"
    main_window_id=$(xdotool search --onlyvisible --name '^Kestrova视频下载器 by Tavric$' \
      2>/dev/null | head -n 1)
    [ -n "$main_window_id" ]
  }
  # The window is mapped before its widgets have their places: with native child windows it is
  # up once the six toolbar buttons are on the screen.
  main_window_laid_out() {
    main_window_up || return 1
    [ "${program_native:-yes}" = no ] || [ "$(child_windows | awk '$2 == 46' | wc -l)" -ge 6 ]
  }
  wait_until "the main window" main_window_laid_out
}

# Native child windows of the main window as "width height x y" (absolute), one per line.
child_windows() {
  xwininfo -tree -id "$main_window_id" |
    sed -n 's/.*  \([0-9]*\)x\([0-9]*\)+-*[0-9]*+-*[0-9]*  +\(-*[0-9]*\)+\(-*[0-9]*\)$/\1 \2 \3 \4/p'
}

# Clicks toolbar button $1 (0 to 4, 6; 5 is the separator). The buttons are the only widgets of
# the window that are 46 pixels high; from left to right they are 0, 1, 2, 3, 4, 6.
click_toolbar() {
  local index=$1 place middle
  [ "$index" -eq 6 ] && place=6 || place=$((index + 1))
  middle=$(child_windows | awk '$2 == 46' | sort -n -k3 |
    awk -v n="$place" 'NR == n {print int($3 + $1 / 2), int($4 + $2 / 2)}')
  [ -n "$middle" ] || die "no toolbar button $index on the screen"
  # shellcheck disable=SC2086
  click_at $middle
}

# Clicks row $1 (0-based) of the course list with mouse button $2. The list is the window's
# widget of 543 by 256 pixels; its rows (20 pixels high) start below its header, the list's
# child at its top left.
click_list_row() {
  local row=$1 list header
  list=$(child_windows | awk '$1 == 543 && $2 == 256 {print $3, $4; exit}')
  [ -n "$list" ] || die "no course list on the screen"
  set -- $list "$2"
  header=$(child_windows | awk -v x="$1" -v y="$2" '$4 == y + 1 && $3 == x + 1 && $2 < 40 {
    print $2; exit}')
  click_at $(($1 + 60)) $(($2 + 1 + ${header:-19} + row * 20 + 10)) "$3"
}

# Window $1's place on the screen and size, "x y width height", and "viewable" after them when
# it is mapped and shows.
window_geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
    /Width:/ {w = $2} /Height:/ {h = $2} /Map State: IsViewable/ {v = " viewable"}
    END {print x, y, w, h v}'
}

# A popup menu of the program that is open: "id x y width height". Menus are top-level windows
# of the program's class, beside its main window.
open_menu() {
  local class id
  class=$(basename "$program_file")
  for id in $(xwininfo -root -children | awk -v class="(\"$class\"" '$3 == class {print $1}'); do
    [ "$((id))" = "$((main_window_id))" ] && continue
    window_geometry "$id" |
      awk -v id="$id" '$5 == "viewable" && $3 > 20 && $4 > 20 {print id, $1, $2, $3, $4}'
  done | head -n 1
}

menu_open() {
  [ -n "$(open_menu)" ]
}

# Clicks item $1 (0-based) of the open popup menu of $2 items, all of one height.
click_menu_item() {
  local item=$1 count=$2 menu
  wait_until "a popup menu" menu_open
  menu=$(open_menu)
  set -- $menu
  click_at $(($2 + $4 / 2)) $(($3 + ($5 * item + $5 / 2) / count))
  wait_until "the popup menu to close" eval '! menu_open'
}

# The menu bar's only menu, "选项": the bar is the window's child of its full width at its top.
open_options_menu() {
  local bar
  bar=$(child_windows | awk '$1 >= 500 && $2 < 40 {print $3, $4, $2}' | sort -n -k2 | head -n 1)
  [ -n "$bar" ] || die "no menu bar on the screen"
  set -- $bar
  click_at $(($1 + 20)) $(($2 + $3 / 2))
}

# Signs in through the login window that toolbar button 0 opens, and answers the box that
# follows.
sign_in() {
  local account=$1 password=$2 login
  click_toolbar 0
  window_named '登录'
  login=$found_window
  type_into "$login" "$account"
  keys_to "$login" Tab
  type_into "$login" "$password"
  keys_to "$login" Return
  answer_box '提示'
  wait_until "the login window to close" window_gone '登录'
}

# The number of entries of an ItemList file (course list or lesson file); 0 when it is missing.
entries_in() {
  [ -f "$1" ] || {
    echo 0
    return
  }
  grep -c '^n=' "$1" || true
}
