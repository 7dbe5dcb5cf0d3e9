#!/usr/bin/env bash
# Throughput, CPU and peak memory of the download engine against the curl command line and a
# multi-connection download tool (aria2c), on files served by a local nginx on 127.0.0.1,
# alternately in one run. Two cases:
#   unthrottled: a SIZE_MIB file as fast as loopback goes; the engine with one connection and
#                with CONNECTIONS, against curl, and against curl followed by a flush of the file
#                (curl-sync: the engine flushes every file before it takes its final name);
#   throttled:   a THROTTLED_MIB file with every connection paced to 2 MB/s by nginx
#                (limit_rate 2m); the engine with one connection and with CONNECTIONS, curl, and
#                aria2c -x4 -s4 -k1M.
#
#   bench/download/engine_vs_curl.sh [SIZE_MIB] [RUNS] [THROTTLED_MIB] [THROTTLED_RUNS]
#                                              (defaults 1024, 5, 64 and 5)
#   BUILD_DIR=build BUFFERS="16384 262144" CONNECTIONS=4 bench/download/engine_vs_curl.sh
#
# BUFFERS, when set, first runs the engine alone with each receive buffer size (bytes).
# Installs nginx-light, aria2 and time with apt-get when missing. Never run by the tests.
set -euo pipefail

SIZE_MIB=${1:-1024}
RUNS=${2:-5}
THROTTLED_MIB=${3:-64}
THROTTLED_RUNS=${4:-5}
CONNECTIONS=${CONNECTIONS:-4}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
need_package() {  # command package
  if ! command -v "$1" >/dev/null 2>&1 && [ ! -x "$1" ]; then
    echo "installing $2" >&2
    as_root apt-get update -qq && as_root apt-get install -y -qq "$2" >/dev/null
  fi
}
need_package /usr/sbin/nginx nginx-light
need_package /usr/bin/time time
need_package curl curl
need_package aria2c aria2

FETCH=$BUILD_DIR/bench/download/kestrova-fetch
if [ ! -x "$FETCH" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target kestrova-fetch -j 2 >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-bench-XXXXXX")
NEED_KB=$(( (SIZE_MIB + THROTTLED_MIB) * 1024 * 2 + 512 * 1024 ))
FREE_KB=$(df -Pk "$WORK" | awk 'NR==2 {print $4}')
if [ "$FREE_KB" -lt "$NEED_KB" ]; then
  echo "not enough room in $WORK: $((FREE_KB / 1024)) MiB free, $((NEED_KB / 1024)) MiB needed" >&2
  rm -rf "$WORK"
  exit 1
fi

cleanup() {
  if [ -f "$WORK/nginx.pid" ]; then kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www" "$WORK/logs" "$WORK/out"
make_file() {  # name size_mib
  echo "making a $2 MiB file" >&2
  # The cipher stream ends with a broken pipe when head has enough: not an error here.
  { openssl enc -aes-128-ctr -pass "pass:kestrova-$1" -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } |
    head -c $(( $2 * 1024 * 1024 )) >"$WORK/www/$1"
}
make_file video.flv "$SIZE_MIB"
make_file paced.flv "$THROTTLED_MIB"
# Write the new files out now, so that their writeback does not slow the first measured run.
sync
# nginx's workers may run as another user: let them read the files.
chmod a+rx "$WORK" "$WORK/www"
chmod a+r "$WORK/www/"*.flv

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
PORT=$(free_port)
PACED_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/logs;
  proxy_temp_path $WORK/logs;
  fastcgi_temp_path $WORK/logs;
  uwsgi_temp_path $WORK/logs;
  scgi_temp_path $WORK/logs;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
  }
  # A host that paces every connection.
  server {
    listen 127.0.0.1:$PACED_PORT;
    root $WORK/www;
    limit_rate 2m;
  }
}
CONF
/usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" 2>/dev/null
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done

OUT=$WORK/out/out.flv
ENGINE_OPTIONS=()  # more options for the engine (the buffer sweep)
# The command line of a tool for an address, into COMMAND; the file goes to $OUT.
tool_command() {  # tool url
  case $1 in
    engine-*) COMMAND=("$FETCH" "$2" "$OUT" --connections "${1#engine-}" "${ENGINE_OPTIONS[@]}") ;;
    curl) COMMAND=(curl -sS --fail -o "$OUT" "$2") ;;
    # curl, then the file's bytes put on the disk, as the engine does before the final name.
    curl-sync) COMMAND=(sh -c 'curl -sS --fail -o "$1" "$2" && sync --data "$1"' sh "$OUT" "$2") ;;
    aria2c)
      COMMAND=(aria2c -q -x4 -s4 -k1M --allow-overwrite=true --auto-file-renaming=false
        -d "$WORK/out" -o out.flv "$2")
      ;;
  esac
}

# One run: prints "seconds cpu_seconds peak_kib"; checks the bytes when asked to.
run_one() {  # tool url expected_sha_or_empty
  local tool=$1 url=$2 expected=$3
  rm -f "$OUT"
  local start end
  start=$(date +%s.%N)
  tool_command "$tool" "$url"
  /usr/bin/time -f "%U %S %M" -o "$WORK/time.txt" "${COMMAND[@]}" >/dev/null 2>"$WORK/stderr.txt" || {
    echo "$tool failed:" >&2
    cat "$WORK/stderr.txt" >&2
    exit 1
  }
  end=$(date +%s.%N)
  if [ -n "$expected" ] && [ "$(sha256sum "$OUT" | cut -d' ' -f1)" != "$expected" ]; then
    echo "$tool wrote wrong bytes" >&2
    exit 1
  fi
  rm -f "$OUT"
  read -r user sys peak <"$WORK/time.txt"
  awk -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v p="$peak" \
    'BEGIN { printf "%.3f %.2f %d\n", e - s, u + y, p }'
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
mib_per_s() { awk -v b="$2" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

# Runs every tool RUNS times, rotating which goes first, and prints each run and a summary.
measure() {  # case url size_mib runs tools...
  local name=$1 url=$2 mib=$3 runs=$4
  shift 4
  local tools=("$@") bytes=$(( mib * 1024 * 1024 ))
  local expected
  expected=$(sha256sum "$WORK/www/${url##*/}" | cut -d' ' -f1)
  for tool in "${tools[@]}"; do : >"$WORK/$name-$tool.txt"; done
  echo "$name: ${mib} MiB over 127.0.0.1 from nginx; $runs runs each"
  echo "run  tool         seconds    MiB/s   CPU s  peak RSS KiB"
  local count=${#tools[@]}
  for i in $(seq "$runs"); do
    local check=""
    [ "$i" -eq 1 ] && check=$expected
    # Rotate the order, so that none always meets a warmer cache or a quieter machine.
    for k in $(seq 0 $((count - 1))); do
      local tool=${tools[$(( (k + i - 1) % count ))]}
      local line
      line=$(run_one "$tool" "$url" "$check")
      echo "$line" >>"$WORK/$name-$tool.txt"
      read -r s c p <<<"$line"
      printf '%3d  %-10s %8.3f %8s %7.2f %13d\n' "$i" "$tool" "$s" "$(mib_per_s "$s" "$bytes")" "$c" "$p"
    done
  done
  for tool in "${tools[@]}"; do
    local f=$WORK/$name-$tool.txt
    printf '%-10s median %7.3f s  %8s MiB/s, median CPU %5s s, peak RSS %d KiB (largest of %d runs)\n' \
      "$tool" "$(cut -d' ' -f1 "$f" | median)" "$(mib_per_s "$(cut -d' ' -f1 "$f" | median)" "$bytes")" \
      "$(cut -d' ' -f2 "$f" | median)" "$(cut -d' ' -f3 "$f" | sort -g | tail -1)" "$runs"
  done
}

ratio() {  # label case numerator_tool denominator_tool: the denominator's median time over the numerator's
  local n d
  n=$(cut -d' ' -f1 "$WORK/$2-$3.txt" | median)
  d=$(cut -d' ' -f1 "$WORK/$2-$4.txt" | median)
  awk -v n="$n" -v d="$d" -v l="$1" 'BEGIN { printf "%s: %.3f\n", l, d / n }'
}

URL="http://127.0.0.1:$PORT/video.flv"
PACED_URL="http://127.0.0.1:$PACED_PORT/paced.flv"
ENGINE=engine-$CONNECTIONS
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -n "${BUFFERS:-}" ]; then
  echo "engine receive buffer sizes, ${SIZE_MIB} MiB, $RUNS runs each:"
  for buffer in $BUFFERS; do
    : >"$WORK/buffer.txt"
    ENGINE_OPTIONS=(--buffer "$buffer")
    for _ in $(seq "$RUNS"); do
      run_one "$ENGINE" "$URL" "" >>"$WORK/buffer.txt"
    done
    ENGINE_OPTIONS=()
    printf '  buffer %8d: median %s MiB/s, median CPU %s s\n' "$buffer" \
      "$(mib_per_s "$(cut -d' ' -f1 "$WORK/buffer.txt" | median)" $(( SIZE_MIB * 1048576 )))" \
      "$(cut -d' ' -f2 "$WORK/buffer.txt" | median)"
  done
fi

# One download that is not counted: the first after making the file pays for the system's
# first use of that much memory, whichever tool does it.
run_one curl "$URL" "" >/dev/null

UNTHROTTLED_TOOLS=(engine-1 curl curl-sync)
[ "$CONNECTIONS" != 1 ] && UNTHROTTLED_TOOLS=(engine-1 "$ENGINE" curl curl-sync)
measure unthrottled "$URL" "$SIZE_MIB" "$RUNS" "${UNTHROTTLED_TOOLS[@]}"
# The engine flushes the file before it takes its final name; curl leaves its bytes to the
# system, which writes them after curl has ended. The second ratio compares like with like.
ratio "engine/curl throughput ratio" unthrottled "$ENGINE" curl
ratio "engine/curl-sync throughput ratio (both end with the bytes on the disk)" unthrottled "$ENGINE" curl-sync
echo
THROTTLED_TOOLS=(engine-1 curl aria2c)
[ "$CONNECTIONS" != 1 ] && THROTTLED_TOOLS=(engine-1 "$ENGINE" curl aria2c)
measure throttled "$PACED_URL" "$THROTTLED_MIB" "$THROTTLED_RUNS" "${THROTTLED_TOOLS[@]}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
ratio "engine/aria2c throttled throughput ratio" throttled "$ENGINE" aria2c
