#!/usr/bin/env bash
# Time of the `lbxlist` command against the number of templates.
#
# For each count (default 10 1000 10000) starts KVbpacSVC from a temporary
# program folder holding that many empty *.lbx files (plus as many other
# files, which the listing skips), with its own data folder and the simulated
# printer, and asks /lbxlist BENCH_REQUESTS times (default 200) over loopback.
# Prints the median and the 90th percentile of curl's time per request (ms),
# which includes connecting on loopback. Runs in a private network namespace
# (`unshare --net`, only `lo`).
#
# Usage: bench/lbxlist.sh [--no-build] [count...]
# Environment: BENCH_SVC_BIN=<program> (another build, for before/after),
#              BENCH_REQUESTS (200).
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BENCH_SELF="$BENCH_DIR/$(basename "${BASH_SOURCE[0]}")"
# shellcheck source=../scripts/common.sh
source "$BENCH_DIR/../scripts/common.sh"
SVC_BIN="${BENCH_SVC_BIN:-$KC_ROOT/build/linux/bin/KVbpacSVC}"
REQUESTS="${BENCH_REQUESTS:-200}"

die() { echo "lbxlist: $*" >&2; exit 1; }

if [ -z "${KC_BENCH_INNER:-}" ]; then
  build=1
  counts=()
  for a in "$@"; do
    case "$a" in
      --no-build) build=0 ;;
      *[!0-9]*) die "unknown argument: $a" ;;
      *) counts+=("$a") ;;
    esac
  done
  command -v curl >/dev/null || kc_need curl
  command -v ip >/dev/null || kc_need iproute2
  if ((build)); then
    kc_need_linux
    kc_build linux
  fi
  [ -x "$SVC_BIN" ] || die "$SVC_BIN is missing (build the linux preset)"
  ns=(unshare --net)
  [ "$(id -u)" -eq 0 ] || ns+=(--map-root-user)
  exec env KC_BENCH_INNER=1 SVC_BIN="$SVC_BIN" "${ns[@]}" -- bash "$BENCH_SELF" "${counts[@]}"
fi

# ---------------------------------------------------------------------------
# Inside the namespace.

ip link set lo up || die "cannot bring up the loopback interface"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kc-lbxlist.XXXXXX")"
SVC_PID=""
cleanup() {
  if [ -n "$SVC_PID" ]; then
    kill -TERM "$SVC_PID" 2>/dev/null || true
    wait "$SVC_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

(($# > 0)) || set -- 10 1000 10000
SVC_PORT=27002
KV_PORT=27003  # nobody listens: the registrations go nowhere
printf '[Printers]\r\n1=Bench Printer\r\n' >"$WORK/bpacsim.ini"

printf '%8s %10s %10s %8s\n' templates "p50 ms" "p90 ms" answers
for count in "$@"; do
  PROG="$WORK/program-$count/KVbpacSVC"
  DATA="$WORK/data-$count"
  mkdir -p "$PROG" "$DATA/Koravel/v8"
  cp "$SVC_BIN" "$PROG/KVbpacSVC"
  (cd "$PROG" && for ((i = 0; i < count; i++)); do : >"T$i.lbx"; : >"T$i.txt"; done)
  printf '[KVbpacSVC]\r\nPort=%s\r\n[KVserver]\r\nHost=127.0.0.1\r\nPort=%s\r\n' "$SVC_PORT" "$KV_PORT" \
    >"$DATA/Koravel/v8/Koravel.ini"
  LOG="$DATA/Koravel/v8/Log/KVbpacSVC.log"
  XDG_DATA_HOME="$DATA" XDG_CONFIG_HOME="$WORK/config" KVBPAC_SIM="$WORK/bpacsim.ini" KORAVEL_NO_EXTERNAL_IP=1 \
    "$PROG/KVbpacSVC" >"$WORK/svc-$count.out" 2>&1 &
  SVC_PID=$!
  for ((i = 0; i < 1000; i++)); do
    [ -f "$LOG" ] && grep -q "READY : listening on TCP port $SVC_PORT" "$LOG" && break
    kill -0 "$SVC_PID" 2>/dev/null || die "the service ended: $(cat "$WORK/svc-$count.out")"
    sleep 0.01
  done
  URL="http://127.0.0.1:$SVC_PORT/lbxlist"
  lines="$(curl -sS --max-time 10 "$URL" | grep -c .)" || true
  urls=()
  for ((i = 0; i < REQUESTS; i++)); do urls+=(-o /dev/null "$URL"); done
  # One curl for all requests: its own start-up is not measured.
  curl -sS --max-time 120 -w '%{time_total}\n' "${urls[@]}" | sort -g >"$WORK/times"
  p50="$(awk -v n="$REQUESTS" 'NR == int(n * 0.5) + 1 { printf "%.3f", $1 * 1000 }' "$WORK/times")"
  p90="$(awk -v n="$REQUESTS" 'NR == int(n * 0.9) + 1 { printf "%.3f", $1 * 1000 }' "$WORK/times")"
  printf '%8s %10s %10s %8s\n' "$count" "$p50" "$p90" "$lines"
  kill -TERM "$SVC_PID" 2>/dev/null || true
  wait "$SVC_PID" 2>/dev/null || true
  SVC_PID=""
  rm -rf "$WORK/program-$count" "$DATA"
done
