#!/usr/bin/env bash
# The manager's window under Wine with the Windows service running in Wine's
# Service Control Manager (xdotool on a private Xvfb display, the window in a
# Wine virtual desktop). At first open the window shows the running service's
# printer and templates without a save; an invalid service port and Save
# store nothing and say why; a print while the printer is offline says so and
# Printer Info follows. A picture of the window is taken at each of the three
# steps (into the folder given, default build/shots; docs/ keeps a copy of each).
#   scripts/e2e/wine-manager-window.sh [picture-folder]
set -euo pipefail

source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../wine-common.sh"
kc_need xdotool x11-utils imagemagick fonts-wine
wine_need "$bin/KVbpacSVC.exe" "$bin/bpacsim.dll" "$bin/KVbpacMGR.exe"
shots="${1:-$root/build/shots}"
mkdir -p "$shots"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1
# Wine's own fonts in the prefix (this Wine does not find them in its data folder).
mkdir -p "$drive/windows/Fonts"
cp -n /usr/share/wine/fonts/* "$drive/windows/Fonts/" 2>/dev/null || true

# Service and manager in one program folder, as the package installs them.
wine_install_service KVwin "$bin/KVbpacMGR.exe"
koravel="$drive/ProgramData/Koravel"
# A port of its own, so that no other service on this machine answers in its place.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')"
mkdir -p "$koravel/v8"
printf '[KVbpacSVC]\r\nPort=%s\r\n' "$port" >"$koravel/v8/Koravel.ini"

display="$(kc_free_display 191 240)" || exit 1
xvfb_pid=""
app_pid=""
cleanup() {
  DISPLAY="$display" wine taskkill /f /im KVbpacMGR.exe >/dev/null 2>&1 || true
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  wine_uninstall_service
}
trap cleanup EXIT

ini="$koravel/v8/Koravel.ini"
mgrlog() { find "$koravel" -name 'KVbpacMGR.log' -exec cat {} + 2>/dev/null | tr -d '\r'; }
fail() { echo "FAILED: $1"; echo "--- settings:"; cat "$ini" 2>/dev/null || true; echo "--- manager log:"; mgrlog; exit 1; }
eventually() {
  local t="$1"
  shift
  for _ in $(seq $((t * 5))); do "$@" && return 0; sleep 0.2; done
  "$@"
}
logged() { mgrlog | grep -q -- "$1"; }
shot() {
  local raw
  raw="$(mktemp /tmp/kv-window.XXXXXX.png)"
  DISPLAY="$display" import -window root "$raw"
  convert "$raw" -trim +repage "$shots/$1"
  rm -f "$raw"
}

echo "== the service in the SCM"
wine_start_service KVwin

echo "== first open: the running service's printer and templates"
wine_open_manager "$display" "$drive/KVwin/app" KVwin || fail "the window did not appear"
eventually 20 logged "Printer Info and 1 LBX file from the service on port $port\$" ||
  fail "the window did not show the running service at open"
sleep 2
shot KVbpacMGR-open.png
xdotool windowfocus --sync "$(xdotool search --name KVwin | head -1)" 2>/dev/null || true
keys() { xdotool key --delay 150 "$@"; sleep 1; }

echo "== an invalid service port and Save: nothing stored, nothing restarted"
keys Tab Tab Tab
xdotool type --delay 150 70000
keys Tab Tab Return
eventually 15 logged 'Settings NOT saved : the service port "70000" is not a whole number from 1 to 65535$' ||
  fail "Save did not refuse the port"
logged 'Stopping "KVbpacService"' && fail "the service was stopped"
[ -f "$ini" ] && tr -d '\r' <"$ini" | grep -qi 'port=70000' && fail "the invalid port was stored"
sleep 1
shot KVbpacMGR-invalid-port.png

echo "== a print through the service while the printer is offline"
printf '[Printers]\r\n1=Wine Label Printer\r\n[Online]\r\nWine Label Printer=0\r\n[Journal]\r\nFile=C:\\KVwin\\journal.jsonl\r\n' \
  >"$drive/KVwin/sim.ini"
keys Tab Tab Tab Escape
keys Tab Tab space
eventually 15 logged 'Result : 4 : BPAC printer : NOT online$' || fail "the failed print was not shown"
sleep 2
shot KVbpacMGR-failed-print.png
echo "wine-manager-window: the running service shown at open, an invalid port refused with its reason, a failed print shown; pictures in $shots"
