#!/usr/bin/env bash
# The Windows build of the service under Wine's Service Control Manager:
# install, start, HTTP from Linux, printing through our COM-wrapped simulated
# SDK, UDP registration, stop, uninstall. The Linux driver does the checking.
set -euo pipefail

source "$(dirname "$0")/../wine-common.sh"
wine_need "$bin/KVbpacSVC.exe" "$bin/bpacsim.dll" "$root/build/linux/bin/wine_service"
work="$root/build/wine-service"
rm -rf "$work"
mkdir -p "$work"
wine_install_service KVbpac
# A typo starts nothing: the usage, exit 2; a question gets the usage, exit 0.
rc=0
wine "$bin/KVbpacSVC.exe" -instal >"$work/usage.txt" 2>&1 || rc=$?
[ "$rc" -eq 2 ] && grep -q 'unknown switch -instal' "$work/usage.txt" ||
  { echo "a mistyped switch: exit $rc, $(cat "$work/usage.txt")"; exit 1; }
wine "$bin/KVbpacSVC.exe" /? >"$work/usage.txt" 2>&1 || { echo "/? exit $?"; exit 1; }
grep -q '^Usage: KVbpacSVC.exe' "$work/usage.txt" || { echo "/? gave no usage: $(cat "$work/usage.txt")"; exit 1; }
KVBPAC_E2E_WORK="$work" "$root/build/linux/bin/wine_service"
echo "wine-service: usage on a typo, installed, started, printed through COM, registered over UDP, stopped, uninstalled"
