#!/usr/bin/env bash
# The printer adapter through COM under Wine: registers our COM server for the
# simulated SDK (bpacsim.dll) with regsvr32, runs the adapter suite against it
# (CoCreateInstance, IDispatch::Invoke by dispatch id, arguments, errors),
# prints one label with a configuration written from the Unix side and checks
# its journal, then unregisters the server and checks the adapter reports the
# SDK as not installed again.
#
# Paths for KVBPAC_SIM and the journal: Windows paths such as Z:\tmp\sim.ini
# always work (Wine passes the Unix environment through to the process and
# so to the DLL). Unix absolute paths such as /tmp/sim.ini work as long as the
# process's current drive is Z:, which it is when wine is started from a Unix
# folder. Relative paths are taken from the process's current folder.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/build/mingw/bin"
export WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}"
export WINEDEBUG=-all
for f in bpacsim.dll test_kcBrotherBPAC.exe; do
  [ -f "$bin/$f" ] || { echo "missing $bin/$f: build the mingw preset first"; exit 1; }
done
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1

work="$(mktemp -d /tmp/kv-bpaccom.XXXXXX)"
unregister() { wine regsvr32 /s /u "$bin/bpacsim.dll" >/dev/null 2>&1 || true; }
cleanup() { unregister; rm -rf "$work"; }
trap cleanup EXIT

winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

echo "== regsvr32 bpacsim.dll"
wine regsvr32 /s "$bin/bpacsim.dll"

echo "== adapter suite through COM"
KVBPAC_COM_REGISTERED=1 wine "$bin/test_kcBrotherBPAC.exe"

echo "== one label with a configuration from outside"
cp "$root/bpacsim/Sample.lbx" "$work/Sample.lbx"
printf '[SDK]\r\nInstalled=1\r\n[Printers]\r\n1=Label Printer A\r\n2=Label Printer B\r\n[Online]\r\nLabel Printer A=1\r\nLabel Printer B=0\r\n[Journal]\r\nFile=%s\r\n' \
  "$(winpath "$work/journal.jsonl")" >"$work/sim.ini"
KVBPAC_SIM="$(winpath "$work/sim.ini")" KVBPAC_E2E_LBX="$(winpath "$work/Sample.lbx")" \
  wine "$bin/test_kcBrotherBPAC.exe" --gtest_filter='BrotherBPACOutside.*'
lbx_json="$(winpath "$work/Sample.lbx" | sed 's/\\/\\\\/g')"
cat >"$work/expected.jsonl" <<JSON
{"call":"GetPrinter","dispid":4,"args":[]}
{"call":"GetInstalledPrinters","dispid":1,"args":[]}
{"call":"GetPrinter","dispid":4,"args":[]}
{"call":"IsPrinterOnline","dispid":11,"args":["Label Printer A"]}
{"call":"OpenLBX","dispid":1,"args":["$lbx_json"]}
{"call":"SetText","dispid":36,"args":[0,"E2E\r\nOK\r\n"]}
{"call":"StartPrint","dispid":14,"args":["KV_Label",1]}
{"call":"PrintOut","dispid":15,"args":[1,1]}
{"call":"EndPrint","dispid":16,"args":[]}
JSON
cmp "$work/expected.jsonl" "$work/journal.jsonl" || { diff "$work/expected.jsonl" "$work/journal.jsonl"; exit 1; }

echo "== regsvr32 /u bpacsim.dll"
wine regsvr32 /s /u "$bin/bpacsim.dll"
wine "$bin/test_kcBrotherBPAC.exe" --gtest_filter='BrotherBPAC.WithoutTheSdkTheAdapterIsNotInstalled' \
  | tee "$work/after.log"
grep -q '^\[  PASSED  \] 1 test' <(tr -d '\r' <"$work/after.log") || { echo "the adapter still finds an SDK"; exit 1; }

echo "wine-bpaccom: COM server registered, printed through, unregistered"
