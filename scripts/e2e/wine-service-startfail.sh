#!/usr/bin/env bash
# The Windows build of the service under Wine's Service Control Manager, with
# settings it cannot serve with (a Port whose low 16 bits are 0): the start
# fails, the SCM records the service stopped with a service-specific error,
# and the log says why.
set -euo pipefail

source "$(dirname "$0")/../wine-common.sh"
wine_need "$bin/KVbpacSVC.exe" "$bin/bpacsim.dll"
wine_install_service KVfail
data="$drive/ProgramData/Koravel/v8"
mkdir -p "$data"
printf '[KVbpacSVC]\r\nPort=65536\r\n\r\n' >"$data/Koravel.ini"

fail() { echo "wine-service-startfail: $*"; exit 1; }

wine 'C:\KVfail\app\KVbpacSVC.exe' /INSTALL /SILENT || fail "the service did not install"
wine sc start KVbpacService >/dev/null 2>&1 || true
state=""
for _ in $(seq 1 100); do
  state="$(wine sc query KVbpacService 2>/dev/null | tr -d '\r')" || true
  grep -q 'STATE *: 1 ' <<<"$state" && break
  sleep 0.2
done
grep -q 'STATE *: 1 ' <<<"$state" || fail "the service is not stopped: $state"
grep -q 'WIN32_EXIT_CODE *: 1066 ' <<<"$state" || fail "no service-specific error: $state"
grep -q 'SERVICE_EXIT_CODE *: 1 ' <<<"$state" || fail "no service exit code: $state"
log="$(tr -d '\r' <"$data/Log/KVbpacSVC.log")"
grep -q 'Service NOT started : The Port setting of \[KVbpacSVC\] in .* gives TCP port 0' <<<"$log" ||
  fail "the log does not say why: $log"
if grep -q 'READY' <<<"$log"; then fail "a listener became ready: $log"; fi
echo "wine-service-startfail: port 0 refused, start failed with a service-specific error, reason logged"
