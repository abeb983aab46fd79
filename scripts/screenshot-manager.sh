#!/usr/bin/env bash
# Builds the Windows manager, starts it under Wine on a private Xvfb display
# (in a Wine virtual desktop, so that Wine draws the window's frame itself)
# and saves a picture of its window as a PNG.
#   scripts/screenshot-manager.sh [output.png]     default: docs/KVbpacMGR.png
source "$(dirname "$0")/common.sh"

out="${1:-$KC_ROOT/docs/KVbpacMGR.png}"
kc_need_windows
# Wine's own fonts (Debian's fonts-wine): without them the caption buttons and
# the dialog font fall back to fonts that lack their glyphs.
kc_need imagemagick x11-utils fonts-wine
kc_build mingw >/dev/null

export WINEPREFIX="${WINEPREFIX:-$KC_ROOT/build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1
# This Wine does not find the fonts in its own data folder (/usr/share/wine/fonts,
# from fonts-wine): give the prefix a copy in its Windows fonts folder.
fontdir="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fontdir"
cp -n /usr/share/wine/fonts/* "$fontdir/" 2>/dev/null || true

# A display number nobody uses.
display="$(kc_free_display 91 140)" || exit 1

xvfb_pid=""
app_pid=""
cleanup() {
  # Every step may fail (the program may be gone already); the display is stopped all the same.
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  DISPLAY="$display" wine taskkill /f /im KVbpacMGR.exe >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
}
trap cleanup EXIT

Xvfb "$display" -screen 0 640x640x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.2; done

cd "$KC_ROOT/build/mingw/bin"
DISPLAY="$display" wine explorer /desktop=KVshot,640x640 KVbpacMGR.exe >/dev/null 2>&1 &
app_pid=$!

# Wait until the window is up and has painted.
title="KV bpac Service Manager"
for _ in $(seq 150); do
  xwininfo -display "$display" -root -tree 2>/dev/null | grep -q "\"$title\"" && break
  sleep 0.2
done
xwininfo -display "$display" -root -tree 2>/dev/null | grep -q "\"$title\"" || { echo "the window did not appear"; exit 1; }
sleep 3

mkdir -p "$(dirname "$out")"
raw="$(mktemp /tmp/kv-shot.XXXXXX.png)"
DISPLAY="$display" import -window root "$raw"
# The window sits on the virtual desktop's plain background: cut that away.
convert "$raw" -trim +repage "$out"
rm -f "$raw"
echo "saved $out ($(identify -format '%wx%h' "$out"))"
