#!/usr/bin/env bash
# Settings lost between the two programs: the manager console runs its Step 1
# test (which rewrites the shared settings file) BENCH_TESTS times while
# settingput stores BENCH_KEYS keys through the service, both at once. Counts
# the keys that were answered with their value and the ones missing from the
# file afterwards (settingget then gives the default).
#
# Usage: bench/ini-race.sh [--no-build]
# Environment: BENCH_SVC_BIN, BENCH_MGR_BIN (other builds, for before/after),
#              BENCH_TESTS (400), BENCH_KEYS (1500).
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BENCH_SELF="$BENCH_DIR/$(basename "${BASH_SOURCE[0]}")"
# shellcheck source=../scripts/common.sh
source "$BENCH_DIR/../scripts/common.sh"
SVC_BIN="${BENCH_SVC_BIN:-$KC_ROOT/build/linux/bin/KVbpacSVC}"
MGR_BIN="${BENCH_MGR_BIN:-$KC_ROOT/build/linux/bin/KVbpacMGR}"
TESTS="${BENCH_TESTS:-400}"
KEYS="${BENCH_KEYS:-1500}"

die() { echo "ini-race: $*" >&2; exit 1; }

if [ -z "${KC_BENCH_INNER:-}" ]; then
  if [ "${1:-}" != "--no-build" ]; then
    kc_need_linux
    kc_build linux
  fi
  command -v curl >/dev/null || kc_need curl
  [ -x "$SVC_BIN" ] && [ -x "$MGR_BIN" ] || die "$SVC_BIN or $MGR_BIN is missing (build the linux preset)"
  ns=(unshare --net)
  [ "$(id -u)" -eq 0 ] || ns+=(--map-root-user)
  exec env KC_BENCH_INNER=1 SVC_BIN="$SVC_BIN" MGR_BIN="$MGR_BIN" "${ns[@]}" -- bash "$BENCH_SELF"
fi

# ---------------------------------------------------------------------------
# Inside the namespace.

ip link set lo up || die "cannot bring up the loopback interface"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kc-ini-race.XXXXXX")"
SVC_PID=""
cleanup() {
  if [ -n "$SVC_PID" ]; then
    kill -TERM "$SVC_PID" 2>/dev/null || true
    wait "$SVC_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

SVC_PORT=27012
DATA="$WORK/data"
mkdir -p "$WORK/app" "$DATA/Koravel/v8"
cp "$SVC_BIN" "$WORK/app/KVbpacSVC"
INI="$DATA/Koravel/v8/Koravel.ini"
# The Koravel server of Step 1 is the service itself: any answer counts.
printf '[KVbpacSVC]\r\nPort=%s\r\n[KVserver]\r\nHost=127.0.0.1\r\nPort=%s\r\n' "$SVC_PORT" "$SVC_PORT" >"$INI"
export XDG_DATA_HOME="$DATA" XDG_CONFIG_HOME="$WORK/config" KORAVEL_NO_EXTERNAL_IP=1 HOME="$WORK"
printf '[Printers]\r\n1=Bench Printer\r\n' >"$WORK/bpacsim.ini"
LOG="$DATA/Koravel/v8/Log/KVbpacSVC.log"
KVBPAC_SIM="$WORK/bpacsim.ini" "$WORK/app/KVbpacSVC" >"$WORK/svc.out" 2>&1 &
SVC_PID=$!
for ((i = 0; i < 1000; i++)); do
  [ -f "$LOG" ] && grep -q "READY : listening on TCP port $SVC_PORT" "$LOG" && break
  kill -0 "$SVC_PID" 2>/dev/null || die "the service ended: $(cat "$WORK/svc.out")"
  sleep 0.01
done

{
  echo "kvport $SVC_PORT"
  for ((i = 0; i < TESTS; i++)); do echo test; done
  echo quit
} >"$WORK/mgr.in"
for ((i = 0; i < KEYS; i++)); do
  echo "url = \"http://127.0.0.1:$SVC_PORT/settingput?p=Race$i&v=$i\""
  echo 'write-out = "%{stdout}\n"'
done >"$WORK/curl.cfg"

start=$(date +%s.%N)
"$MGR_BIN" <"$WORK/mgr.in" >"$WORK/mgr.out" 2>&1 &
mgr=$!
curl -sS --max-time 600 -K "$WORK/curl.cfg" >"$WORK/answers" || true
wait "$mgr" || true
end=$(date +%s.%N)

answered=$(grep -cxE '[0-9]+' "$WORK/answers" || true)
tests=$(grep -c 'Koravel comms OK' "$WORK/mgr.out" || true)
present=$(tr -d '\r' <"$INI" | grep -cE '^Race[0-9]+=' || true)
printf 'manager tests OK %s of %s, keys answered %s of %s, keys in the file %s, lost %s, %.1f s\n' \
  "$tests" "$TESTS" "$answered" "$KEYS" "$present" $((answered - present)) "$(echo "$end - $start" | bc)"
