#!/usr/bin/env bash
# Throughput, CPU and peak memory of the download engine against the curl command line, on the
# same file served by a local nginx on 127.0.0.1, alternately in one run.
#
#   bench/download/engine_vs_curl.sh [SIZE_MIB] [RUNS]          (defaults 1024 and 5)
#   BUILD_DIR=build BUFFERS="16384 262144" bench/download/engine_vs_curl.sh 1024 3
#
# BUFFERS, when set, first runs the engine alone with each receive buffer size (bytes).
# Installs nginx-light and time with apt-get when missing. Never run by the tests.
set -euo pipefail

SIZE_MIB=${1:-1024}
RUNS=${2:-5}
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

FETCH=$BUILD_DIR/bench/download/kestrova-fetch
if [ ! -x "$FETCH" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" --target kestrova-fetch -j 2 >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-bench-XXXXXX")
NEED_KB=$(( SIZE_MIB * 1024 * 2 + 512 * 1024 ))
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

mkdir -p "$WORK/www" "$WORK/logs"
echo "making a ${SIZE_MIB} MiB file" >&2
# The cipher stream ends with a broken pipe when head has enough: not an error here.
{ openssl enc -aes-128-ctr -pass pass:kestrova -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } |
  head -c $(( SIZE_MIB * 1024 * 1024 )) >"$WORK/www/video.flv"
# Write the new file out now, so that its writeback does not slow the first measured run.
sync
# nginx's workers may run as another user: let them read the file.
chmod a+rx "$WORK" "$WORK/www"
chmod a+r "$WORK/www/video.flv"
EXPECTED_SHA=$(sha256sum "$WORK/www/video.flv" | cut -d' ' -f1)

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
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
}
CONF
/usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" 2>/dev/null
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done
URL="http://127.0.0.1:$PORT/video.flv"
BYTES=$(( SIZE_MIB * 1024 * 1024 ))

# One run: prints "seconds cpu_seconds peak_kib"; checks the bytes on the first run of each tool.
run_one() {  # name check command...
  local name=$1 check=$2
  shift 2
  rm -f "$WORK/out.flv"
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S %M" -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/stderr.txt" || {
    echo "$name failed:" >&2
    cat "$WORK/stderr.txt" >&2
    exit 1
  }
  end=$(date +%s.%N)
  if [ "$check" = yes ] && [ "$(sha256sum "$WORK/out.flv" | cut -d' ' -f1)" != "$EXPECTED_SHA" ]; then
    echo "$name wrote wrong bytes" >&2
    exit 1
  fi
  rm -f "$WORK/out.flv"
  read -r user sys peak <"$WORK/time.txt"
  awk -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v p="$peak" \
    'BEGIN { printf "%.3f %.2f %d\n", e - s, u + y, p }'
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
mib_per_s() { awk -v b="$BYTES" -v s="$1" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }

if [ -n "${BUFFERS:-}" ]; then
  echo "engine receive buffer sizes, ${SIZE_MIB} MiB, $RUNS runs each:"
  for buffer in $BUFFERS; do
    : >"$WORK/buffer.txt"
    for i in $(seq "$RUNS"); do
      run_one "engine" no "$FETCH" "$URL" "$WORK/out.flv" --buffer "$buffer" >>"$WORK/buffer.txt"
    done
    printf '  buffer %8d: median %s MiB/s, median CPU %s s\n' "$buffer" \
      "$(mib_per_s "$(cut -d' ' -f1 "$WORK/buffer.txt" | median)")" \
      "$(cut -d' ' -f2 "$WORK/buffer.txt" | median)"
  done
fi

# One download that is not counted: the first after making the file pays for the system's
# first use of that much memory, whichever tool does it.
run_one warm-up no curl -sS --fail -o "$WORK/out.flv" "$URL" >/dev/null

: >"$WORK/engine.txt"
: >"$WORK/curl.txt"
echo "run  tool    seconds  MiB/s   CPU s  peak RSS KiB"
for i in $(seq "$RUNS"); do
  check=no
  [ "$i" -eq 1 ] && check=yes
  # Alternate which goes first, so that neither always meets a warmer cache.
  if [ $((i % 2)) -eq 1 ]; then order="engine curl"; else order="curl engine"; fi
  for tool in $order; do
    if [ "$tool" = engine ]; then
      line=$(run_one engine "$check" "$FETCH" "$URL" "$WORK/out.flv")
    else
      line=$(run_one curl "$check" curl -sS --fail -o "$WORK/out.flv" "$URL")
    fi
    echo "$line" >>"$WORK/$tool.txt"
    read -r s c p <<<"$line"
    printf '%3d  %-6s %8.3f %7s %7.2f %13d\n' "$i" "$tool" "$s" "$(mib_per_s "$s")" "$c" "$p"
  done
done

summary() {  # tool
  local s c p
  s=$(cut -d' ' -f1 "$WORK/$1.txt" | median)
  c=$(cut -d' ' -f2 "$WORK/$1.txt" | median)
  p=$(cut -d' ' -f3 "$WORK/$1.txt" | sort -g | tail -1)
  printf '%-6s median %s MiB/s, median CPU %s s, peak RSS %d KiB (largest of %d runs)\n' \
    "$1" "$(mib_per_s "$s")" "$c" "$p" "$RUNS"
}
echo "file: ${SIZE_MIB} MiB over 127.0.0.1 from nginx; $RUNS runs each"
summary engine
summary curl
E=$(cut -d' ' -f1 "$WORK/engine.txt" | median)
C=$(cut -d' ' -f1 "$WORK/curl.txt" | median)
awk -v e="$E" -v c="$C" 'BEGIN { printf "engine/curl throughput ratio: %.3f\n", c / e }'
