#!/usr/bin/env bash
# Printing on Linux end to end, in a private network namespace: LPrint (an IPP
# label printer application, Debian's lprint) with a ZPL driver writing to a
# file: device, and the service printing SVG templates to it over IPP without
# the simulator. Each printed ZPL graphic is decoded and read back with
# tesseract; so is each preview. Then a paused printer, printers that do not
# exist, a closed port and a printer that never answers; last a CUPS queue
# (cupsd of its own, lpadmin -m everywhere) in front of LPrint.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"

if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi
  kc_need_linux
  kc_need_ipp
  cmake --build "$KC_ROOT/build/linux" -j "$KC_JOBS" --target KVbpacSVC >/dev/null 2>&1 || kc_build linux >/dev/null
  exec unshare --net --mount --propagation private bash "$0" --inside
fi

ip link set lo up
# LPrint run by root talks to its server through /run/lprint.sock: a /run of our own.
mount -t tmpfs tmpfs /run
work="$KC_ROOT/build/e2e-ipp"
rm -rf "$work"
mkdir -p "$work"/{svc,data/Koravel/v8,config,lprint/home,lprint/tmp,lprint/spool,ocr}
passed=0
fail() { echo "FAILED: $*"; exit 1; }
check() { # check <what> <command...>
  local what="$1"; shift
  if "$@"; then echo "  ok: $what"; passed=$((passed + 1)); else fail "$what"; fi
}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

SVC=17002 LPRINT=8631 CUPSD=8632 SILENT=8633
printer="ipp://127.0.0.1:$LPRINT/ipp/print/zebra"
device="$work/lprint/zebra.zpl"

echo "== LPrint on 127.0.0.1:$LPRINT, driver zpl_2inch-203dpi-dt, device $device"
: >"$device"
export HOME="$work/lprint/home" TMPDIR="$work/lprint/tmp"
lp() { lprint "$@"; }
lprint server -o server-port=$LPRINT -o listen-hostname=127.0.0.1 -o log-level=info \
  -o log-file="$work/lprint/lprint.log" -o server-options=no-tls,no-web-interface \
  -o spool-directory="$work/lprint/spool" </dev/null >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do lp printers >/dev/null 2>&1 && break; sleep 0.2; done
lp add -d zebra -m zpl_2inch-203dpi-dt -v "file://$device" >/dev/null

echo "== the service, no simulator, Printer=$printer"
cp "$KC_ROOT/build/linux/bin/KVbpacSVC" "$work/svc/"
cp "$KC_ROOT/templates/Sample.svg" "$here"/linux-ipp/*.svg "$work/svc/"
printf '[KVbpacSVC]\nPort=%s\nPrinter=%s\n' "$SVC" "$printer" >"$work/data/Koravel/v8/Koravel.ini"
# CUPS_SERVER: the scheduler this suite starts last; until then there is none.
env -u KVBPAC_SIM -u TMPDIR XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" HOME="$work" \
  KORAVEL_NO_EXTERNAL_IP=1 CUPS_SERVER="127.0.0.1:$CUPSD" "$work/svc/KVbpacSVC" >"$work/svc.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$SVC/lbxlist" && break; sleep 0.2; done

get() { curl -s --max-time 40 "http://127.0.0.1:$SVC/$1"; }
enc() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
set_printer() { [ "$(get "settingput?p=Printer&v=$(enc "$1")")" = "$1" ]; }
contains() { grep -qF -- "$2" <<<"$1"; }

# label_job <query>: prints, waits for LPrint to finish the job and leaves
# the job's ZPL in $work/job.zpl.
label_job() {
  local before answer
  before=$(stat -c %s "$device")
  answer="$(get "label?$1")"
  [ "$answer" = "1 : Label sent to printer" ] || { echo "    answer: $answer"; return 1; }
  for _ in $(seq 100); do
    tail -c +$((before + 1)) "$device" >"$work/job.zpl"
    grep -q '\^IDR:' "$work/job.zpl" && return 0
    sleep 0.1
  done
  echo "    the device file got no complete job"; return 1
}
# ocr <kind> <file> [--rotate180]: the words tesseract reads, on one line;
# the picture's size and ink box in $work/geometry.
ocr() {
  local pgm="$work/ocr/$(date +%s%N).pgm"
  python3 "$here/linux-ipp/labelimage.py" "$1" "$2" "$pgm" "${@:3}" >"$work/geometry"
  tesseract "$pgm" - -l deu+eng --psm 6 2>/dev/null | tr '\n' ' '
}
# reads <text> <word>...: every word is in the text.
reads() {
  local text="$1" w; shift
  for w in "$@"; do contains "$text" "$w" || { echo "    read: $text (no \"$w\")"; return 1; }; done
}
size() { cut -d' ' -f1-2 "$work/geometry"; }
centred() { # the ink box's middle within 5 % of the picture's middle
  read -r w _ x0 _ x1 _ <"$work/geometry"
  python3 -c "import sys; w,a,b=map(int,sys.argv[1:]); sys.exit(abs((a+b)/2-w/2) > w*0.05)" "$w" "$x0" "$x1"
}

echo "-- lbxlist, info"
check "lbxlist names the SVG templates" sh -c "curl -s http://127.0.0.1:$SVC/lbxlist | tr -d '\r' | sort | tr '\n' ' ' | grep -qx 'Centred Rotated Sample TwoTexts '"
info="$(get info)"
check "info: the printer's IPP name" contains "$info" "Printer : zebra"
check "info: online" contains "$info" "Online  : YES"

echo "-- label: Sample, ABC 123"
check "code 1, the job completes" label_job "lbx=Sample&lines=ABC%20123"
check "a ZPL job with a graphic" grep -q '\^XA' "$work/job.zpl"
text="$(ocr zpl "$work/job.zpl")"
check "graphic of 62 x 29 mm at 203 dpi (496 x 231 dots)" test "$(size)" = "496 231"
check "OCR reads ABC 123 (read: $text)" reads "$text" ABC 123
check "LPrint completed the job" grep -q 'Completed' "$work/lprint/lprint.log"

echo "-- label: two lines, a word outside ASCII"
check "code 1" label_job "lbx=Sample&lines=%22Shelf%20B4%22%20Gr%F6%DFe"
text="$(ocr zpl "$work/job.zpl")"
check "OCR reads both lines (read: $text)" reads "$text" Shelf B4 "Größe"

echo "-- cut=1 on a printer without a cutting finishing: printed uncut, logged once"
log="$work/data/Koravel/v8/Log/KVbpacSVC.log"
check "first label" label_job "lbx=Sample&cut=1&lines=Cut%201"
check "second label" label_job "lbx=Sample&cut=1&lines=Cut%202"
check "one log line" test "$(grep -c 'offers no cutting finishing' "$log")" = 1
check "the job is named after the template" grep -q 'IPP job [0-9]* "Sample" sent to' "$log"

echo "-- templates: printed and previewed"
no_placeholder() { ! grep -q PLACEHOLDER <<<"$text"; }
while IFS='|' read -r name query words rotate size extra; do
  check "$name: code 1" label_job "lbx=$name&lines=$query"
  text="$(ocr zpl "$work/job.zpl" $rotate)"
  # shellcheck disable=SC2086
  check "$name: the label reads $words (read: $text)" reads "$text" $words
  check "$name: a graphic of $size dots" test "$(size)" = "$size"
  [ -z "$extra" ] || check "$name: $extra" "$extra"
  curl -s --max-time 40 -o "$work/preview.png" "http://127.0.0.1:$SVC/preview?lbx=$name&lines=$query&dpi=300"
  text="$(ocr png "$work/preview.png" $rotate)"
  # shellcheck disable=SC2086
  check "$name: its preview at 300 dpi reads $words (read: $text)" reads "$text" $words
  [ -z "$extra" ] || check "$name: preview $extra" "$extra"
done <<'TABLE'
TwoTexts|Lot%2017|Lot 17 FIXED 42||496 231|no_placeholder
Centred|Left%20Right%20Centre|Left Right Centre||512 253|centred
Rotated|Turned|Turned|--rotate180|496 231|
TABLE
text="$(ocr zpl "$work/job.zpl")"
check "Rotated: the label as printed is upside down (read unturned: $text)" eval '! reads "$text" Turned >/dev/null'

echo "-- preview"
jobs=$(grep -c 'Print-Job successful-ok' "$work/lprint/lprint.log")
headers="$(curl -s --max-time 40 -D - -o "$work/preview.png" "http://127.0.0.1:$SVC/preview?lbx=Sample&lines=ABC")"
check "image/png" contains "$headers" "Content-Type: image/png"
check "with the safety headers" contains "$headers" "X-Content-Type-Options: nosniff"
ocr png "$work/preview.png" >/dev/null
check "at the printer's 203 dpi: 495 x 231" test "$(size)" = "495 231"
code() { curl -s --max-time 40 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$SVC/$1"; }
check "dpi=601 refused (400)" test "$(code 'preview?lbx=Sample&dpi=601')" = 400
check "a missing template: 404" test "$(code 'preview?lbx=Nope')" = 404
check "previews print nothing" test "$(grep -c 'Print-Job successful-ok' "$work/lprint/lprint.log")" = "$jobs"

echo "-- the simulator, asked for: .lbx templates, no preview"
mkdir -p "$work/sim/svc" "$work/sim/data/Koravel/v8"
cp "$KC_ROOT/build/linux/bin/KVbpacSVC" "$work/sim/svc/"
cp "$KC_ROOT/bpacsim/Sample.lbx" "$KC_ROOT/templates/Sample.svg" "$work/sim/svc/"
printf '[KVbpacSVC]\nPort=17004\n' >"$work/sim/data/Koravel/v8/Koravel.ini"
env -u TMPDIR KVBPAC_SIM= XDG_DATA_HOME="$work/sim/data" XDG_CONFIG_HOME="$work/sim/config" HOME="$work/sim" \
  KORAVEL_NO_EXTERNAL_IP=1 "$work/sim/svc/KVbpacSVC" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:17004/lbxlist" && break; sleep 0.2; done
check "lbxlist: the .lbx template only" test "$(curl -s http://127.0.0.1:17004/lbxlist | tr -d '\r\n')" = Sample
check "info: the simulated printer" contains "$(curl -s http://127.0.0.1:17004/info)" "Printer : KV Simulated Printer"
answer="$(curl -s -w ' %{http_code}' 'http://127.0.0.1:17004/preview?lbx=Sample')"
check "preview: 501 ($answer)" test "$answer" = "Preview is not available: the simulated printer SDK renders no pictures 501"

echo "-- the printer paused"
lp pause -d zebra >/dev/null
sleep 0.5
graphics() { grep -c '~DG' "$device"; }  # LPrint also writes status queries to the device
before=$(graphics)
check "info: Online  : NO" contains "$(get info)" "Online  : NO"
check "label: code 4" test "$(get 'label?lbx=Sample&lines=Paused')" = "4 : BPAC printer : NOT online"
sleep 0.5
check "nothing printed" test "$(graphics)" = "$before"
lp resume -d zebra >/dev/null
sleep 0.5
check "resumed: online again" contains "$(get info)" "Online  : YES"

echo "-- destinations that do not exist"
check "Printer=$printer-nosuch" set_printer "$printer-nosuch"
check "label: code 5" test "$(get 'label?lbx=Sample&lines=X')" = "5 : BPAC printer : NOT installed"
check "info: Online  : NO" contains "$(get info)" "Online  : NO"
check "Printer= (none, no CUPS scheduler)" set_printer ""
check "label: code 5" test "$(get 'label?lbx=Sample&lines=X')" = "5 : BPAC printer : NOT installed"
check "info never says simulated" eval '! get info | grep -qi simulated'

echo "-- a closed port, a printer that never answers"
check "Printer=ipp://127.0.0.1:9/ipp/print" set_printer "ipp://127.0.0.1:9/ipp/print"
answer="$(curl -s --max-time 40 -w ' %{http_code}' "http://127.0.0.1:$SVC/label?lbx=Sample&lines=X")"
check "status 500 with a clear message ($answer)" eval '[[ "$answer" == "IPP: cannot connect to 127.0.0.1:9: the connection was refused 500" ]]'
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
held = []
while True:
    c, _ = s.accept(); held.append(c)  # accepted, never answered
' $SILENT &
pids+=($!)
sleep 0.3
check "Printer=ipp://127.0.0.1:$SILENT/ipp/print" set_printer "ipp://127.0.0.1:$SILENT/ipp/print"
# One time limit of 10 s holds the label, not one per question to the printer:
# curl gives up at 25 s.
curl -s --max-time 25 -w ' %{http_code}' "http://127.0.0.1:$SVC/label?lbx=Sample&lines=X" >"$work/silent.out" &
held=$!
sleep 1
check "other commands are served meanwhile" eval '[ -n "$(get lbxlist)" ] && kill -0 $held'
wait $held || true
answer="$(cat "$work/silent.out")"
check "status 500 after the time limit ($answer)" eval '[[ "$answer" == "IPP: the printer at 127.0.0.1:$SILENT did not answer within 10 s 500" ]]'

echo "-- a CUPS queue in front of LPrint (cupsd on 127.0.0.1:$CUPSD)"
cups="$work/cups"
mkdir -p "$cups"/{etc/ppd,log,spool/tmp,run,cache,state}
cat >"$cups/etc/cupsd.conf" <<CONF
Listen 127.0.0.1:$CUPSD
Browsing No
WebInterface No
DefaultAuthType None
LogLevel warn
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat >"$cups/etc/cups-files.conf" <<CONF
ServerRoot $cups/etc
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
ErrorLog $cups/log/error_log
AccessLog $cups/log/access_log
PageLog $cups/log/page_log
FileDevice Yes
CONF
chmod 1777 "$cups/spool/tmp"
chmod 755 "$cups" "$cups"/*
export CUPS_SERVER="127.0.0.1:$CUPSD"
cupsd -f -c "$cups/etc/cupsd.conf" -s "$cups/etc/cups-files.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do lpstat -r 2>/dev/null | grep -q 'is running' && break; sleep 0.2; done
check "lpadmin -m everywhere at LPrint" lpadmin -p kvqueue -E -v "$printer" -m everywhere
check "Printer=kvqueue" set_printer kvqueue
info="$(get info)"
check "info: the queue's name and online ($(tr '\r\n' '  ' <<<"$info"))" eval 'contains "$info" "Printer : kvqueue" && contains "$info" "Online  : YES"'
check "label through the queue: code 1, LPrint prints it" label_job "lbx=Sample&lines=Queue%2042"
text="$(ocr zpl "$work/job.zpl")"
check "OCR reads Queue 42 (read: $text)" reads "$text" Queue 42
check "Printer=noqueue: code 5" eval 'set_printer noqueue && [ "$(get "label?lbx=Sample&lines=X")" = "5 : BPAC printer : NOT installed" ]'

echo "linux-ipp: $passed checks passed"
