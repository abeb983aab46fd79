#!/usr/bin/env bash
# The Windows build of the service under Wine's Service Control Manager:
# install, start, HTTP from Linux, printing through our COM-wrapped simulated
# SDK, UDP registration, stop, uninstall. The Linux driver does the checking.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/build/mingw/bin"
export WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}"
export WINEDEBUG=-all
for f in "$bin/KVbpacSVC.exe" "$bin/bpacsim.dll" "$root/build/linux/bin/wine_service"; do
  [ -f "$f" ] || { echo "missing $f: build both presets first"; exit 1; }
done

drive="$WINEPREFIX/drive_c"
work="$root/build/wine-service"
rm -rf "$work" "$drive/KVbpac" "$drive/ProgramData/Koravel"
mkdir -p "$work" "$drive/KVbpac/app"
cp "$bin/KVbpacSVC.exe" "$root/bpacsim/Sample.lbx" "$drive/KVbpac/app/"
cp "$bin/bpacsim.dll" "$drive/KVbpac/"
printf '[Printers]\r\n1=Wine Label Printer\r\n[Journal]\r\nFile=C:\\KVbpac\\journal.jsonl\r\n' >"$drive/KVbpac/sim.ini"

# Services take their environment from the system's environment variables in
# the registry, as on Windows: that is where the simulator's settings go.
envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
wine reg add "$envkey" /v KVBPAC_SIM /d 'C:\KVbpac\sim.ini' /f >/dev/null
wine reg add "$envkey" /v KORAVEL_NO_EXTERNAL_IP /d 1 /f >/dev/null
# Like Windows, Wine's service manager reads them when it starts.
wineserver -k 2>/dev/null || true
wineserver -p
wineboot >/dev/null 2>&1 || true

cleanup() {
  wine sc stop KVbpacService >/dev/null 2>&1 || true
  wine 'C:\KVbpac\app\KVbpacSVC.exe' /UNINSTALL /SILENT >/dev/null 2>&1 || true
  wine regsvr32 /s /u 'C:\KVbpac\bpacsim.dll' >/dev/null 2>&1 || true
  wine reg delete "$envkey" /v KVBPAC_SIM /f >/dev/null 2>&1 || true
  wine reg delete "$envkey" /v KORAVEL_NO_EXTERNAL_IP /f >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  wineserver -p 2>/dev/null || true
}
trap cleanup EXIT

wine regsvr32 /s 'C:\KVbpac\bpacsim.dll'
KVBPAC_E2E_WORK="$work" "$root/build/linux/bin/wine_service"
echo "wine-service: installed, started, printed through COM, registered over UDP, stopped, uninstalled"
