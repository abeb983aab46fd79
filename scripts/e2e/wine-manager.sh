#!/usr/bin/env bash
# The manager under Wine with nothing stood in: the Windows service installed
# and running in Wine's Service Control Manager, our COM server for the
# simulated SDK registered. The manager's presenter (test_MGRwine.exe) saves a
# new service port, restarts the service through the SCM, lists the printer
# and the templates of the restarted service and prints one label through it
# and one directly; the simulator's journal must hold both.
set -euo pipefail

source "$(dirname "$0")/../wine-common.sh"
wine_need "$bin/KVbpacSVC.exe" "$bin/bpacsim.dll" "$bin/test_MGRwine.exe" "$bin/test_MGRpresenter.exe"
# One program folder for the service and the manager: direct printing finds
# the templates the service lists.
wine_install_service KVmgr "$bin/test_MGRwine.exe"
# The presenter's own process prints directly with the same simulator.
export KVBPAC_SIM='C:\KVmgr\sim.ini' KORAVEL_NO_EXTERNAL_IP=1

echo "== direct print of the presenter suite through COM"
KVBPAC_COM_REGISTERED=1 wine "$bin/test_MGRpresenter.exe" --gtest_filter='MGRpresenter.PrintDirect'

echo "== the service in the SCM"
wine_start_service KVmgr

echo "== the presenter against it"
KVBPAC_E2E_MANAGER=1 KVBPAC_COM_REGISTERED=1 KVBPAC_E2E_JOURNAL='C:\KVmgr\journal.jsonl' \
  wine 'C:\KVmgr\app\test_MGRwine.exe'

journal="$drive/KVmgr/journal.jsonl"
grep -c '"call":"SetText"' "$journal" | grep -qx 2 || { echo "expected two labels in the journal:"; cat "$journal"; exit 1; }
echo "wine-manager: saved a port, restarted the service through the SCM, listed, printed via the service and directly"
