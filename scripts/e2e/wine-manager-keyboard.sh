#!/usr/bin/env bash
# The manager's window under Wine, driven by the keyboard alone (xdotool on a
# private Xvfb display, the window in a Wine virtual desktop): the first field
# has the focus at start, Tab and Shift+Tab reach every control and leave the
# Test Label memo, Enter and Space press the focused button, and Esc, also in
# the memo, leaves the window open. What the keys did is read back from the
# settings file and the manager's log. No service is installed, so a save
# ends with "could NOT START".
set -euo pipefail

source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../wine-common.sh"
kc_need xdotool x11-utils
wine_need "$bin/KVbpacMGR.exe"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1
koravel="$drive/ProgramData/Koravel"
rm -rf "$koravel"

display="$(kc_free_display 141 190)" || exit 1

xvfb_pid=""
app_pid=""
cleanup() {
  DISPLAY="$display" wine taskkill /f /im KVbpacMGR.exe >/dev/null 2>&1 || true
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$koravel"
}
trap cleanup EXIT

wine_open_manager "$display" "$bin" KVkeys || { echo "the window did not appear"; exit 1; }
sleep 3
# The virtual desktop takes the X keyboard focus; Wine passes keys to the active window.
xdotool windowfocus --sync "$(xdotool search --name KVkeys | head -1)" 2>/dev/null || true
keys() { xdotool key --delay 150 "$@"; sleep 1; }

ini="$koravel/v8/Koravel.ini"
log() { find "$koravel" -name 'KVbpacMGR*.log' -exec cat {} + 2>/dev/null | tr -d '\r'; }
fail() { echo "FAILED: $1"; echo "--- settings:"; cat "$ini" 2>/dev/null || true; echo "--- log:"; log; exit 1; }
# eventually <seconds> <command...>: true once the command succeeds (the window may still be busy).
eventually() {
  local t="$1"
  shift
  for _ in $(seq $((t * 5))); do "$@" && return 0; sleep 0.2; done
  "$@"
}
saved() { [ -f "$ini" ] && tr -d '\r' <"$ini" | grep -qx "$1"; }
logged() { [ "$(log | grep -c -- "$1")" -eq "$2" ]; }

echo "== Esc in the first field, then Tab to the service port, Space on the check box, Enter on Save"
keys Escape
keys Tab Tab Tab
xdotool type --delay 150 17555
keys Tab space Tab Return
eventually 15 logged 'Settings saved BUT could NOT START "KVbpacService"$' 1 || true
wine_manager_up || fail "Esc closed the window"
[ -f "$ini" ] || fail "nothing was saved: the keys did not reach the fields"
saved 'port=17555' || fail "the service port typed after three Tabs was not saved"
saved 'autocut=0' || fail "Space did not clear the Auto-Cut check box"
logged 'Settings saved BUT could NOT START "KVbpacService"$' 1 || fail "the save did not run"

echo "== Tab through the lists into the memo, Esc there, Tab out of it to the last button"
keys Tab Tab Tab Escape
keys Tab Tab space
eventually 10 logged 'No LBX file selected$' 1 || true
wine_manager_up || fail "Esc in the memo closed the window"
logged 'No LBX file selected$' 1 || fail "Tab did not leave the memo for the print buttons"

echo "== Shift+Tab back through the memo to Save"
keys shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab space
eventually 15 logged 'Saving settings \.\.\.$' 2 || fail "Shift+Tab did not get back through the memo to Save"
wine_manager_up || fail "the window is gone"
echo "wine-manager-keyboard: first field focused, Tab and Shift+Tab through every control and out of the memo, Esc keeps the window"
