#!/usr/bin/env bash
# HTTP benchmark of the label print service.
#
# Starts KVbpacSVC (simulated printer, no journal, its own temporary data and
# program folders) and, as a yardstick, an nginx that answers bodies of the
# same sizes; loads /info, /label, an unknown command (/bench: transport and
# dispatch alone) and the nginx with wrk, one request per connection; prints
# requests/s, p50 and p99, errors, the servers' CPU time per request and the
# ratio service/nginx, the time from process start to the READY log line and
# the resident memory after start and after the load. Then two loads of the
# service's /info in hard conditions: under attack (1000 idle connections and
# 64 senders of one byte a second from 127.0.0.2, bench/attack.py) and with a
# slow printer (every StartPrint of the simulated SDK takes 500 ms while 8
# clients print labels in a loop); and a third with a crowd of 130 addresses
# holding 32 slow connections each (bench/attack.py --addresses).
#
# Everything runs on 127.0.0.1. The measuring part runs in a private network
# namespace that has only the loopback interface, so that no port of a running
# installation is touched and nothing leaves the machine: the service's
# start-up lookup of its external address fails at once there, so the READY
# time measured here does not include it.
#
# Usage: bench/service-http.sh [--no-build]
# Environment: BENCH_DURATION (s, default 10), BENCH_THREADS (2),
#              BENCH_CONNECTIONS (16);
#              BENCH_SVC_BIN=<program>: load another build of the service
#                (before/after comparisons);
#              BENCH_PERF=<folder>: record a perf profile of the service
#                during each of its loads (BENCH_PERF_OPTS, default -g) and
#                keep its log there; such a run's figures are lower;
#              BENCH_NETNS=0: stay in the host's network namespace (where the
#                service's start-up address lookup may leave the machine).
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BENCH_SELF="$BENCH_DIR/$(basename "${BASH_SOURCE[0]}")"
# shellcheck source=../scripts/common.sh
source "$BENCH_DIR/../scripts/common.sh"

DURATION="${BENCH_DURATION:-10}"
THREADS="${BENCH_THREADS:-2}"
CONNECTIONS="${BENCH_CONNECTIONS:-16}"
LABEL_PATH='/label?lbx=Sample&lines=ABC%20123'
SVC_BIN="${BENCH_SVC_BIN:-$KC_ROOT/build/linux/bin/KVbpacSVC}"
TEMPLATE="$KC_ROOT/bpacsim/Sample.lbx"

die() { echo "service-http: $*" >&2; exit 1; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# ---------------------------------------------------------------------------
# Outside: install and build, then measure in a private network namespace.

prepare_and_reexec() {
  local build=1
  for a in "$@"; do
    case "$a" in
      --no-build) build=0 ;;
      *) die "unknown argument: $a" ;;
    esac
  done
  command -v wrk >/dev/null || kc_need wrk
  command -v nginx >/dev/null || kc_need nginx-light
  command -v curl >/dev/null || kc_need curl
  command -v ip >/dev/null || kc_need iproute2
  command -v python3 >/dev/null || kc_need python3-minimal
  if ((build)); then
    kc_need_linux
    kc_build linux
  fi
  [ -x "$SVC_BIN" ] || die "$SVC_BIN is missing (build the linux preset)"
  [ -f "$TEMPLATE" ] || die "$TEMPLATE is missing"

  if [ "${BENCH_NETNS:-1}" = 0 ]; then
    echo "service-http: in the host's network namespace; the service's start-up address lookup may leave the machine" >&2
    exec env KC_BENCH_INNER=host bash "$BENCH_SELF"
  fi
  local ns=(unshare --net)
  [ "$(id -u)" -eq 0 ] || ns+=(--map-root-user)
  command -v unshare >/dev/null && "${ns[@]}" true 2>/dev/null ||
    die "cannot make a private network namespace (unshare --net); BENCH_NETNS=0 runs in the host's, where the service's start-up address lookup may leave the machine"
  exec env KC_BENCH_INNER=netns "${ns[@]}" -- bash "$BENCH_SELF"
}

if [ -z "${KC_BENCH_INNER:-}" ]; then
  prepare_and_reexec "$@"
fi

# ---------------------------------------------------------------------------
# Inside.

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kc-bench.XXXXXX")"
SVC_PID=""
NGINX_PID=""
ATTACK_PID=""

stop_pid() {  # stop_pid <pid>: SIGTERM, then SIGKILL after 10 s
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.05
  done
  echo "service-http: pid $pid did not stop; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  touch "$WORK/loops.stop" 2>/dev/null || true
  stop_pid "$ATTACK_PID"
  stop_pid "$NGINX_PID"
  stop_pid "$SVC_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$KC_BENCH_INNER" = netns ]; then
  ip link set lo up || die "cannot bring up the loopback interface"
fi

port_free() {  # port_free <port>: neither TCP nor UDP in use on this host/namespace
  [ -z "$(ss -Htuln "sport = :$1" 2>/dev/null)" ]
}

free_port() {  # a free port in 20000..59999, both TCP and UDP
  local i p
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + RANDOM % 40000))
    if port_free "$p" && [[ " ${TAKEN_PORTS:-} " != *" $p "* ]]; then
      TAKEN_PORTS="${TAKEN_PORTS:-} $p"
      echo "$p"
      return 0
    fi
  done
  die "no free port found"
}

# cpu_ticks <pid>...: user + system time of the processes (all their
# threads, also those that have ended), in clock ticks.
cpu_ticks() {
  local t=0 p f
  for p in "$@"; do
    # The command name in field 2 may hold blanks: count fields after ")".
    f="$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null)" || continue
    t=$((t + $(awk '{ print $12 + $13 }' <<<"$f")))
  done
  echo "$t"
}
nginx_pids() { echo "$NGINX_PID" $(pgrep -P "$NGINX_PID" 2>/dev/null || true); }
CLK_TCK="$(getconf CLK_TCK)"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo "?"; }

SVC_PORT="$(free_port)"
KVSERVER_PORT="$(free_port)"   # nobody listens there: the registration datagrams go nowhere
NGINX_PORT="$(free_port)"

# --- the service -----------------------------------------------------------

DATA="$WORK/data"
PROG="$WORK/program/KVbpacSVC"
mkdir -p "$DATA/Koravel/v8" "$PROG"
cp "$SVC_BIN" "$PROG/KVbpacSVC"
cp "$TEMPLATE" "$PROG/"
printf '[KVbpacSVC]\r\nPort=%s\r\n[KVserver]\r\nHost=127.0.0.1\r\nPort=%s\r\n' \
  "$SVC_PORT" "$KVSERVER_PORT" >"$DATA/Koravel/v8/Koravel.ini"
printf '[Printers]\r\n1=Bench Printer\r\n' >"$WORK/bpacsim.ini"
# As old as an installed configuration: the simulator reads a file changed in
# the last seconds afresh for every document.
touch -d '1 minute ago' "$WORK/bpacsim.ini"
LOG="$DATA/Koravel/v8/Log/KVbpacSVC.log"

T0="$(now_ms)"
XDG_DATA_HOME="$DATA" XDG_CONFIG_HOME="$WORK/config" KVBPAC_SIM="$WORK/bpacsim.ini" \
  "$PROG/KVbpacSVC" >"$WORK/svc.out" 2>&1 &
SVC_PID=$!

READY_MS=""
DEADLINE=$(($(now_ms) + 15000))
while (($(now_ms) < DEADLINE)); do
  if [ -f "$LOG" ] && grep -q "READY : listening on TCP port $SVC_PORT" "$LOG"; then
    READY_MS=$(($(now_ms) - T0))
    break
  fi
  kill -0 "$SVC_PID" 2>/dev/null || break
  sleep 0.005
done
if [ -z "$READY_MS" ]; then
  cat "$WORK/svc.out" >&2 || true
  [ -f "$LOG" ] && cat "$LOG" >&2
  die "the service did not become ready"
fi
RSS_START="$(rss_kib "$SVC_PID")"

SVC_URL="http://127.0.0.1:$SVC_PORT"
INFO_BODY="$(curl -sS --max-time 5 "$SVC_URL/info")" || die "GET /info failed"
LABEL_BODY="$(curl -sS --max-time 5 "$SVC_URL$LABEL_PATH")" || die "GET /label failed"
[ "$LABEL_BODY" = "1 : Label sent to printer" ] || die "unexpected /label answer: $LABEL_BODY"
[[ "$INFO_BODY" == host=* ]] || die "unexpected /info answer: $INFO_BODY"
INFO_SIZE="$(curl -sS --max-time 5 -o /dev/null -w '%{size_download}' "$SVC_URL/info")"
LABEL_SIZE="$(curl -sS --max-time 5 -o /dev/null -w '%{size_download}' "$SVC_URL$LABEL_PATH")"
NOCMD_SIZE="$(curl -sS --max-time 5 -o /dev/null -w '%{size_download}' "$SVC_URL/bench")"

# --- nginx with bodies of the same sizes -----------------------------------

filler() { head -c "$1" /dev/zero | tr '\0' 'x'; }

mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/client_body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type "text/html; charset=ISO-8859-1";
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /info { return 200 "$(filler "$INFO_SIZE")"; }
    location = /label { return 200 "$(filler "$LABEL_SIZE")"; }
  }
}
EOF
# One worker serves. As the mapped root of an unprivileged namespace nginx can
# neither hand its files to another user nor switch a worker to one: the
# master serves itself then.
if [ "$(id -u)" -eq 0 ] && [ "$KC_BENCH_INNER" = netns ] &&
   ! grep -qE '^\s*0\s+0\s' /proc/self/uid_map; then
  sed -i '1a master_process off;\nuser root root;' "$WORK/nginx/nginx.conf"
fi
nginx -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf" \
  >"$WORK/nginx.out" 2>&1 &
NGINX_PID=$!
NGINX_URL="http://127.0.0.1:$NGINX_PORT"
for ((i = 0; i < 100; i++)); do
  curl -s --max-time 1 -o /dev/null "$NGINX_URL/info" && break
  kill -0 "$NGINX_PID" 2>/dev/null || { cat "$WORK/nginx.out" "$WORK/nginx/logs/error.log" >&2; die "nginx did not start"; }
  sleep 0.05
done
[ "$(curl -sS --max-time 5 -o /dev/null -w '%{size_download}' "$NGINX_URL/info")" = "$INFO_SIZE" ] ||
  die "nginx /info body size differs"

# --- load --------------------------------------------------------------------

# to_ms <wrk duration>: 512.00us, 1.20ms, 1.02s, 2.00m -> milliseconds
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : -1
    if (f < 0) print "?"; else printf "%.2f", n * f }'
}

# run_wrk <name> <url> <pid>...: sets RPS_, P50_, P99_, ERR_ and CPU_<name>
# (CPU time of the server processes per request, in microseconds).
run_wrk() {
  local name="$1" url="$2" out c0 c1 n
  shift 2
  # A short warm-up, so that the first connections' costs do not count.
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s -H 'Connection: close' "$url" >/dev/null 2>&1 || true
  local perf_pid=""
  c0="$(cpu_ticks "$@")"
  if [ -n "${BENCH_PERF:-}" ] && [[ "$name" != ng_* ]]; then
    mkdir -p "$BENCH_PERF"
    perf record -q ${BENCH_PERF_OPTS:--g} -p "$SVC_PID" -o "$BENCH_PERF/perf-$name.data" -- sleep "$DURATION" 2>/dev/null &
    perf_pid=$!
  fi
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout 5s --latency \
         -H 'Connection: close' "$url")" || die "wrk failed against $url"
  c1="$(cpu_ticks "$@")"
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  echo "$out" >"$WORK/wrk-$name.txt"
  printf -v "RPS_$name" '%s' "$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  printf -v "P50_$name" '%s' "$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")"
  printf -v "P99_$name" '%s' "$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")"
  printf -v "ERR_$name" '%s' "$(awk '
    /Socket errors:/ { gsub(/,/, ""); s += $4 + $6 + $8 + $10 }
    /Non-2xx/ { s += $NF }
    END { print s + 0 }' <<<"$out")"
  n="$(awk '/ requests in / { print $1 }' <<<"$out")"
  printf -v "CPU_$name" '%s' "$(awk -v c=$((c1 - c0)) -v n="$n" -v hz="$CLK_TCK" \
    'BEGIN { if (n > 0) printf "%.0f", c * 1e6 / hz / n; else print "?" }')"
}

echo "wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s --latency -H 'Connection: close' (network: $KC_BENCH_INNER, $(nproc) CPUs)"
run_wrk info "$SVC_URL/info" "$SVC_PID"
run_wrk label "$SVC_URL$LABEL_PATH" "$SVC_PID"
# An unknown command: the transport and dispatch alone, no printer adapter.
run_wrk nocmd "$SVC_URL/bench" "$SVC_PID"
run_wrk ng_info "$NGINX_URL/info" $(nginx_pids)
run_wrk ng_label "$NGINX_URL/label" $(nginx_pids)
RSS_AFTER="$(rss_kib "$SVC_PID")"

# Under attack: one peer (127.0.0.2) holds idle connections and drips request
# heads while wrk loads /info from 127.0.0.1.
python3 "$BENCH_DIR/attack.py" --port "$SVC_PORT" --source 127.0.0.2 --idle 1000 --drip 64 \
  >"$WORK/attack.out" 2>&1 &
ATTACK_PID=$!
sleep 2
run_wrk attack "$SVC_URL/info" "$SVC_PID"
kill -INT "$ATTACK_PID" 2>/dev/null || true
wait "$ATTACK_PID" 2>/dev/null || true
ATTACK_PID=""

# A crowd: 130 addresses with 32 slow connections each (more than the 4096
# the service keeps open), each sending its body one byte every 2 s, while
# wrk loads /info from 127.0.0.1.
python3 "$BENCH_DIR/attack.py" --port "$SVC_PORT" --addresses 130 --slow 32 >"$WORK/crowd.out" 2>&1 &
ATTACK_PID=$!
sleep 5
run_wrk crowd "$SVC_URL/info" "$SVC_PID"
kill -INT "$ATTACK_PID" 2>/dev/null || true
wait "$ATTACK_PID" 2>/dev/null || true
ATTACK_PID=""

# A slow printer: every StartPrint takes 500 ms while 8 clients print labels
# in a loop and wrk loads /info.
printf '[Printers]\r\n1=Bench Printer\r\n[Delay]\r\nStartPrint=500\r\n' >"$WORK/bpacsim.ini"
touch -d '1 minute ago' "$WORK/bpacsim.ini"
: >"$WORK/labels.txt"
LOOP_PIDS=()
for ((i = 0; i < 8; i++)); do
  (while [ ! -e "$WORK/loops.stop" ]; do
     curl -sS --max-time 10 "$SVC_URL$LABEL_PATH" >>"$WORK/labels.txt" 2>/dev/null || sleep 0.1
     echo >>"$WORK/labels.txt"
   done) &
  LOOP_PIDS+=($!)
done
sleep 1
run_wrk slow "$SVC_URL/info" "$SVC_PID"
touch "$WORK/loops.stop"
wait "${LOOP_PIDS[@]}"
LABELS_SLOW="$(grep -c 'Label sent to printer' "$WORK/labels.txt" || true)"
[ -z "${BENCH_PERF:-}" ] || cp "$LOG" "$BENCH_PERF/"

# A label of 12,000 empty quoted items between words (a form body): the
# median of 20 answers' times, as curl sees them.
printf '[Printers]\r\n1=Bench Printer\r\n' >"$WORK/bpacsim.ini"
touch -d '1 minute ago' "$WORK/bpacsim.ini"
{ printf 'lines=first'; for ((i = 0; i < 12000; i++)); do printf '+""+w'; done; } >"$WORK/pairs.txt"
for ((i = 0; i < 20; i++)); do
  curl -sS --max-time 10 -o /dev/null -w '%{time_total}\n' --data-binary "@$WORK/pairs.txt" \
    -H 'Content-Type: application/x-www-form-urlencoded' "$SVC_URL/label?lbx=Sample"
done | sort -n | awk '{ t[NR] = $1 } END { printf "%.2f\n", t[int((NR + 1) / 2)] * 1000 }' >"$WORK/pairs.ms"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }

echo
FMT='%-27s %6s %11s %8s %8s %7s %11s %9s %9s\n'
printf "$FMT" target bytes 'requests/s' 'p50 ms' 'p99 ms' errors 'CPU us/req' 'rps ratio' 'p99 ratio'
row() {  # row <label> <key> <bytes> <key to compare with, or empty>
  local rps="RPS_$2" p50="P50_$2" p99="P99_$2" err="ERR_$2" cpu="CPU_$2" r="-" q="-"
  if [ -n "$4" ]; then
    local nr="RPS_$4" np="P99_$4"
    r="$(ratio "${!rps}" "${!nr}")"
    q="$(ratio "${!p99}" "${!np}")"
  fi
  printf "$FMT" "$1" "$3" "${!rps}" "${!p50}" "${!p99}" "${!err}" "${!cpu}" "$r" "$q"
}
row 'KVbpacSVC /info' info "$INFO_SIZE" ng_info
row 'nginx     /info' ng_info "$INFO_SIZE" ""
row 'KVbpacSVC /label' label "$LABEL_SIZE" ng_label
row 'nginx     /label' ng_label "$LABEL_SIZE" ""
row 'KVbpacSVC /bench' nocmd "$NOCMD_SIZE" ""
row '/info under attack' attack "$INFO_SIZE" info
row '/info, 130 slow addresses' crowd "$INFO_SIZE" info
row '/info, slow printer' slow "$INFO_SIZE" info
echo
echo "ratios: service/nginx in the first rows; against the service's /info alone in the last three"
echo "under attack: $(cat "$WORK/attack.out")"
echo "130 slow addresses: $(cat "$WORK/crowd.out")"
echo "slow printer: $LABELS_SLOW labels printed by the 8 clients meanwhile"
for f in "$WORK"/wrk-*.txt; do  # what the errors were, where there were any
  grep -hE 'Socket errors|Non-2xx' "$f" | sed "s|^|$(basename "$f" .txt): |" || true
done
echo "label of 12,000 empty quoted items: $(cat "$WORK/pairs.ms") ms (median of 20)"
echo "start to READY: ${READY_MS} ms"
echo "VmRSS after start: ${RSS_START} KiB, after the load: ${RSS_AFTER} KiB"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
