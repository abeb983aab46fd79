#!/usr/bin/env bash
# Printing on Linux, measured: /label through IPP to LPrint (ZPL driver, file:
# device) and /preview, median and p99 ms, beside the same PWG raster sent by
# ipptool alone (the floor); render time per label at 203 and 300 dpi; the
# service's RSS after 1,000 labels. All in a private network namespace.
#   bench/ipp-print.sh            (BENCH_LABELS=1000, BENCH_PREVIEWS=200, BENCH_IPPTOOL=200)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../scripts/common.sh"

if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi
  kc_need_linux
  kc_need_ipp
  kc_build linux >/dev/null
  exec unshare --net --mount --propagation private bash "$0" --inside
fi
ip link set lo up
mount -t tmpfs tmpfs /run  # LPrint's own socket, apart from any other LPrint
LABELS="${BENCH_LABELS:-1000}" PREVIEWS="${BENCH_PREVIEWS:-200}" IPPTOOL="${BENCH_IPPTOOL:-200}"
work="$KC_ROOT/build/bench-ipp"
rm -rf "$work"
mkdir -p "$work"/{svc,data/Koravel/v8,config,lp/home,lp/tmp,lp/spool}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
bin="$KC_ROOT/build/linux/bin"
uri="ipp://127.0.0.1:8631/ipp/print/zebra"

export HOME="$work/lp/home" TMPDIR="$work/lp/tmp"
: >"$work/lp/zebra.zpl"
lprint server -o server-port=8631 -o listen-hostname=127.0.0.1 -o server-options=no-tls,no-web-interface \
  -o spool-directory="$work/lp/spool" -o log-file="$work/lp/log" </dev/null >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do lprint printers >/dev/null 2>&1 && break; sleep 0.2; done
lprint add -d zebra -m zpl_2inch-203dpi-dt -v "file://$work/lp/zebra.zpl" >/dev/null

cp "$bin/KVbpacSVC" "$work/svc/" && cp "$KC_ROOT/templates/Sample.svg" "$work/svc/"
printf '[KVbpacSVC]\nPort=17002\nPrinter=%s\n' "$uri" >"$work/data/Koravel/v8/Koravel.ini"
env -u KVBPAC_SIM -u TMPDIR XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" HOME="$work" \
  KORAVEL_NO_EXTERNAL_IP=1 CUPS_SERVER=127.0.0.1:1 "$work/svc/KVbpacSVC" >/dev/null 2>&1 &
svc=$!
pids+=($svc)
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:17002/lbxlist && break; sleep 0.2; done

stats() { # stats <label>: median and p99 of the ms on standard input
  sort -n | awk -v what="$1" '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1;
    printf "%-34s median %7.2f ms   p99 %7.2f ms   (%d)\n", what, v[int((NR + 1) / 2)], v[i], NR }'
}
rss() { awk '/VmRSS/ { print $2 / 1024 " MiB" }' "/proc/$svc/status"; }

echo "== render per label (fill, render, encode), 500 labels each"
for dpi in 203 300; do "$bin/bench_label_render" "$work/svc/Sample.svg" "$dpi" 500 sgray_8; done
"$bin/bench_label_render" "$work/svc/Sample.svg" 203 500 png
"$bin/bench_label_render" "$work/svc/Sample.svg" 203 1 sgray_8 "$work/label.pwg" >/dev/null

echo "== the floor: ipptool sends the same PWG raster, $IPPTOOL jobs"
cat >"$work/print.test" <<'TEST'
{ OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name bench
  ATTR name job-name Sample
  ATTR mimeMediaType document-format image/pwg-raster
  GROUP job-attributes-tag
  ATTR integer copies 1
  ATTR collection media-col { MEMBER collection media-size { MEMBER integer x-dimension 6200 MEMBER integer y-dimension 2900 } }
  FILE $filename
  STATUS successful-ok }
TEST
for _ in $(seq "$IPPTOOL"); do
  s=$(date +%s%N)
  ipptool -f "$work/label.pwg" "$uri" "$work/print.test" >/dev/null
  echo $(( ($(date +%s%N) - s) / 1000 ))
done | awk '{ print $1 / 1000 }' | stats "ipptool Print-Job (one process each)"

echo "== the service: RSS at start $(rss)"
for i in $(seq "$PREVIEWS"); do
  curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:17002/preview?lbx=Sample&lines=ABC%20$i"
done | awk '{ print $1 * 1000 }' | stats "/preview (printer's 203 dpi)"
for i in $(seq "$PREVIEWS"); do
  curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:17002/preview?lbx=Sample&lines=ABC%20$i&dpi=300"
done | awk '{ print $1 * 1000 }' | stats "/preview dpi=300 (printer not asked)"
: >"$work/labels.out"
for i in $(seq "$LABELS"); do
  curl -s -w ' %{time_total}\n' "http://127.0.0.1:17002/label?lbx=Sample&lines=ABC%20$i%20%22Shelf%20B4%22" \
    >>"$work/labels.out"
  [ $((i % 250)) -ne 0 ] || echo "  RSS after $i labels: $(rss)"
done
awk '{ print $NF * 1000 }' "$work/labels.out" | stats "/label via IPP to LPrint"
echo "  answers: $(grep -c '^1 : Label sent to printer' "$work/labels.out") of $LABELS were code 1"
sleep 1
echo "  device file: $(grep -c '~DG' "$work/lp/zebra.zpl") ZPL graphics (ipptool's and the service's)"
