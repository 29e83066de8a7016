#!/bin/bash
# Load-independent costs of one keep-alive request, ours against nginx with the same files:
# system calls per request (strace -c over N requests, one after another on one connection,
# made by curl) and instructions per request (callgrind, the difference between a run of
# N + 200 requests and one of 200, over N). Cases: the trivial answer (bench/http's server and
# an nginx "return 200"), and through the static handler GET / (2 KiB), GET /app.js (100 KiB)
# and a 1 KiB range. Prints one line per case and server.
# Usage: bench/http/costs.sh BUILD_DIR [N]   (needs strace, valgrind, curl and nginx)
set -euo pipefail
build=${1:?usage: costs.sh BUILD_DIR [N]}
n=${2:-1000}
work=$(mktemp -d /tmp/ionrelay-costs-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

mkdir -p "$work/public" "$work/tmp"
{ echo '<!doctype html><title>ionrelay</title>'; head -c 2000 /dev/zero | tr '\0' 'x'; echo; } \
  > "$work/public/index.html"
head -c 78000 /dev/urandom | base64 -w 100 > "$work/public/app.js"
truncate -s $((100 * 1024)) "$work/public/app.js"
head -c $((1024 * 1024)) /dev/urandom > "$work/public/big.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

. "$(dirname "$0")/../nginx.sh"
# The plain answer nginx gives in place of the gateway's trivial handler.
hello='location = /hello { default_type "text/plain; charset=utf-8"; return 200 "Hello, World!\n"; }'

# Each try is bounded: a server under valgrind can accept a connection long before it answers.
wait_http() { for _ in $(seq 400); do curl -fsS --max-time 5 -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# N requests on one connection.
requests() { # URL COUNT [HEADER]
  local cfg=$work/curl.cfg
  : > "$cfg"
  for _ in $(seq "$2"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$1" >> "$cfg"; done
  if [ -n "${3:-}" ]; then curl -fsS --max-time 900 -K "$cfg" -H "$3"; else curl -fsS --max-time 900 -K "$cfg"; fi
}

# Starts our server of KIND; sets $server_pid and $port.
start_ours() { # KIND(hello|static)
  if [ "$1" = hello ]; then
    rm -f "$work/ours.port"
    "$build/bin/http_bench_server" serve > "$work/ours.port" &
    server_pid=$!
    for _ in $(seq 100); do [ -s "$work/ours.port" ] && break; sleep 0.05; done
    port=$(head -1 "$work/ours.port")
  else
    port=$(free_port)
    "$build/bin/static_bench_server" "$work/public" "$port" > /dev/null &
    server_pid=$!
  fi
  pids+=("$server_pid")
}

syscalls() { # NAME PIDS URL [HEADER]
  local name=$1 url=$3 header=${4:-}
  requests "$url" 20 "$header" # warm up
  local args=()
  for p in $2; do for t in /proc/"$p"/task/*; do args+=(-p "${t##*/}"); done; done
  strace -c -f -o "$work/strace.out" "${args[@]}" 2> /dev/null &
  local spid=$!
  sleep 1
  requests "$url" "$n" "$header"
  sleep 0.3
  kill -INT "$spid"; wait "$spid" 2>/dev/null || true
  # The summary's columns: % time, seconds, usecs/call, calls, errors (may be empty), syscall.
  local total
  total=$(awk '$NF=="total" {print $4}' "$work/strace.out")
  local top
  top=$(awk '$NF!="total" && $1 ~ /^[0-9.]+$/ && NF>=5 {print $NF "=" $4}' "$work/strace.out" | sort -t= -k2 -nr | head -8 | tr '\n' ' ')
  awk -v t="$total" -v n="$n" -v name="$name" -v top="$top" 'BEGIN {printf "%-26s syscalls/request %6.2f   (%s)\n", name, t/n, top}'
}

run_syscalls() {
  start_ours hello; wait_http "http://127.0.0.1:$port/"
  syscalls "ionrelay trivial" "$server_pid" "http://127.0.0.1:$port/"
  kill "$server_pid"
  start_ours static; wait_http "http://127.0.0.1:$port/"
  syscalls "ionrelay GET / 2KiB" "$server_pid" "http://127.0.0.1:$port/"
  syscalls "ionrelay GET /app.js" "$server_pid" "http://127.0.0.1:$port/app.js"
  syscalls "ionrelay range 1KiB" "$server_pid" "http://127.0.0.1:$port/big.bin" "Range: bytes=1000-1999"
  kill "$server_pid"

  local np; np=$(free_port)
  nginx_conf "$work" "$np" 1 on "$hello" > "$work/nginx.conf"
  nginx -c "$work/nginx.conf" -p "$work" 2> /dev/null &
  pids+=($!); local master=$!
  wait_http "http://127.0.0.1:$np/hello"
  local workers; workers=$(pgrep -P "$master" | tr '\n' ' ')
  syscalls "nginx trivial" "$workers" "http://127.0.0.1:$np/hello"
  syscalls "nginx GET / 2KiB" "$workers" "http://127.0.0.1:$np/"
  syscalls "nginx GET /app.js" "$workers" "http://127.0.0.1:$np/app.js"
  syscalls "nginx range 1KiB" "$workers" "http://127.0.0.1:$np/big.bin" "Range: bytes=1000-1999"
  kill "$master"
}

# Instructions of a whole server process run under callgrind while COUNT requests are made.
instructions_once() { # KIND(hello|static|nginx) COUNT URLPATH [HEADER]
  local kind=$1 count=$2 path=$3 header=${4:-} p out=$work/cg.out
  rm -f "$out"
  p=$(free_port)
  case $kind in
    hello) valgrind --tool=callgrind --callgrind-out-file="$out" "$build/bin/http_bench_server" serve > "$work/cg.port" 2> /dev/null &
           local vpid=$!
           for _ in $(seq 400); do [ -s "$work/cg.port" ] && break; sleep 0.05; done
           p=$(head -1 "$work/cg.port") ;;
    static) valgrind --tool=callgrind --callgrind-out-file="$out" "$build/bin/static_bench_server" "$work/public" "$p" > /dev/null 2>&1 &
           local vpid=$! ;;
    nginx) nginx_conf "$work" "$p" 1 off "$hello" > "$work/nginx-cg.conf"
           valgrind --tool=callgrind --callgrind-out-file="$out" nginx -c "$work/nginx-cg.conf" -p "$work" > /dev/null 2>&1 &
           local vpid=$! ;;
  esac
  # Every path but nginx's /hello answers 404 on one server or another, which curl -f takes
  # for "not up yet".
  if [ "$kind" = nginx ]; then wait_http "http://127.0.0.1:$p/hello"; else wait_http "http://127.0.0.1:$p/"; fi
  requests "http://127.0.0.1:$p$path" "$count" "$header"
  kill -TERM "$vpid"; wait "$vpid" 2>/dev/null || true
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  awk '/^summary:|^totals:/ {print $2; exit}' "$out"
}

instructions() { # NAME KIND PATH [HEADER]
  local a b
  a=$(instructions_once "$2" 200 "$3" "${4:-}")
  b=$(instructions_once "$2" $((200 + n)) "$3" "${4:-}")
  awk -v a="$a" -v b="$b" -v n="$n" -v name="$1" 'BEGIN {printf "%-26s instructions/request %8.0f\n", name, (b-a)/n}'
}

run_instructions() {
  instructions "ionrelay trivial" hello /
  instructions "nginx trivial" nginx /hello
  for c in "GET / 2KiB|/" "GET /app.js|/app.js"; do
    instructions "ionrelay ${c%%|*}" static "${c##*|}"
    instructions "nginx ${c%%|*}" nginx "${c##*|}"
  done
  instructions "ionrelay range 1KiB" static /big.bin "Range: bytes=1000-1999"
  instructions "nginx range 1KiB" nginx /big.bin "Range: bytes=1000-1999"
}

case ${WHAT:-both} in
  syscalls) run_syscalls ;;
  instructions) run_instructions ;;
  *) run_syscalls; run_instructions ;;
esac
