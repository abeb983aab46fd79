#!/usr/bin/env bash
# The manager under Wine with nothing stood in: the Windows service installed
# and running in Wine's Service Control Manager, our COM server for the
# simulated SDK registered. The manager's presenter (test_MGRwine.exe) saves a
# new service port, restarts the service through the SCM, lists the printer
# and the templates of the restarted service and prints one label through it
# and one directly; the simulator's journal must hold both.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/build/mingw/bin"
export WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}"
export WINEDEBUG=-all
for f in KVbpacSVC.exe bpacsim.dll test_MGRwine.exe test_MGRpresenter.exe; do
  [ -f "$bin/$f" ] || { echo "missing $bin/$f: build the mingw preset first"; exit 1; }
done
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1

drive="$WINEPREFIX/drive_c"
rm -rf "$drive/KVmgr" "$drive/ProgramData/Koravel"
mkdir -p "$drive/KVmgr/app"
# One program folder for the service and the manager: direct printing finds
# the templates the service lists.
cp "$bin/KVbpacSVC.exe" "$bin/test_MGRwine.exe" "$root/bpacsim/Sample.lbx" "$drive/KVmgr/app/"
cp "$bin/bpacsim.dll" "$drive/KVmgr/"
printf '[Printers]\r\n1=Wine Label Printer\r\n[Journal]\r\nFile=C:\\KVmgr\\journal.jsonl\r\n' >"$drive/KVmgr/sim.ini"

# Services take their environment from the system's environment variables in
# the registry, which Wine's service manager reads when it starts.
envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
wine reg add "$envkey" /v KVBPAC_SIM /d 'C:\KVmgr\sim.ini' /f >/dev/null
wine reg add "$envkey" /v KORAVEL_NO_EXTERNAL_IP /d 1 /f >/dev/null
wineserver -k 2>/dev/null || true
wineserver -p
wineboot >/dev/null 2>&1 || true
# The presenter's own process prints directly with the same simulator.
export KVBPAC_SIM='C:\KVmgr\sim.ini' KORAVEL_NO_EXTERNAL_IP=1

cleanup() {
  wine sc stop KVbpacService >/dev/null 2>&1 || true
  wine 'C:\KVmgr\app\KVbpacSVC.exe' /UNINSTALL /SILENT >/dev/null 2>&1 || true
  wine regsvr32 /s /u 'C:\KVmgr\bpacsim.dll' >/dev/null 2>&1 || true
  wine reg delete "$envkey" /v KVBPAC_SIM /f >/dev/null 2>&1 || true
  wine reg delete "$envkey" /v KORAVEL_NO_EXTERNAL_IP /f >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  wineserver -p 2>/dev/null || true
}
trap cleanup EXIT

wine regsvr32 /s 'C:\KVmgr\bpacsim.dll'
echo "== direct print of the presenter suite through COM"
KVBPAC_COM_REGISTERED=1 wine "$bin/test_MGRpresenter.exe" --gtest_filter='MGRpresenter.PrintDirect'

echo "== the service in the SCM"
wine 'C:\KVmgr\app\KVbpacSVC.exe' /INSTALL /SILENT
wine sc start KVbpacService >/dev/null
for _ in $(seq 100); do
  wine sc query KVbpacService 2>/dev/null | tr -d '\r' | grep -q 'RUNNING' && break
  sleep 0.2
done
wine sc query KVbpacService | tr -d '\r' | grep -q 'RUNNING' || { echo "the service did not start"; exit 1; }

echo "== the presenter against it"
KVBPAC_E2E_MANAGER=1 KVBPAC_COM_REGISTERED=1 KVBPAC_E2E_JOURNAL='C:\KVmgr\journal.jsonl' \
  wine 'C:\KVmgr\app\test_MGRwine.exe'

journal="$drive/KVmgr/journal.jsonl"
grep -c '"call":"SetText"' "$journal" | grep -qx 2 || { echo "expected two labels in the journal:"; cat "$journal"; exit 1; }
echo "wine-manager: saved a port, restarted the service through the SCM, listed, printed via the service and directly"
