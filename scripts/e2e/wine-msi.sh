#!/usr/bin/env bash
# The installation package under Wine, as an administrator uses it: a silent
# install (service registered, running, answering from Linux; Start-menu
# shortcut, installed-programs entry, event source), the program run by hand
# beside the running service, a start with the TCP port taken, /UNINSTALL of
# the running service and /INSTALL after it (the same settings as the
# package's), a major upgrade that keeps the settings, the log and an added
# template, and a silent uninstall.
set -uo pipefail

source "$(dirname "$0")/../wine-common.sh"
export KORAVEL_NO_EXTERNAL_IP=1  # the programs run from here stay off the internet too
work="$root/build/wine-msi"
rm -rf "$work"
mkdir -p "$work"

# Two packages of the same programs, the second with a higher version.
bash "$root/packaging/windows/build-msi.sh" 8.0.1 "$work/KVbpac-old.msi" >"$work/build-msi.log" 2>&1 &&
  bash "$root/packaging/windows/build-msi.sh" 8.0.2 "$work/KVbpac-new.msi" >>"$work/build-msi.log" 2>&1 ||
  { cat "$work/build-msi.log"; exit 1; }

passed=0
failed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1"; failed=$((failed + 1)); }
check() {  # check <what> <command...>
  local what="$1"
  shift
  if "$@" >>"$work/commands.log" 2>&1; then ok "$what"; else fail "$what"; fi
}
contains() { grep -qF -- "$2" <<<"$1"; }

svc='HKLM\SYSTEM\CurrentControlSet\Services\KVbpacService'
evt='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\KVbpacService'
uninst='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
app="$drive/Program Files/Koravel/KVbpac"
exe='C:\Program Files\Koravel\KVbpac\KVbpacSVC.exe'
data="$drive/ProgramData/Koravel/v8"
log="$data/Log/KVbpacSVC.log"
# The package puts the shortcut into the Start menu of all users; Wine's
# installer puts it into the installing user's.
shortcut="Microsoft/Windows/Start Menu/Programs/KV bpac Service Manager.lnk"
lnk="$drive/ProgramData/$shortcut"
user_lnk="$(ls -d "$drive"/users/*/AppData/Roaming | head -1)/$shortcut"

# regval <key> <name>: the value's data as reg query prints it.
regval() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -nE "s/^ +$2 +REG_[A-Z_]+ +(.*)$/\1/p"; }
state() { wine sc query KVbpacService 2>/dev/null | tr -d '\r' | sed -nE 's/^ *STATE *: *[0-9]+ +([A-Z_]+).*/\1/p'; }
wait_state() {  # wait_state <state>: up to 30 s
  for _ in $(seq 60); do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.5
  done
  return 1
}
info() { curl -s -m 5 "http://127.0.0.1:$port/info"; }
msi() { wine msiexec "$@" >>"$work/commands.log" 2>&1; }
seconds() { date +%s.%N; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f s", b - a }'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -nE 's/^ProductCode\t(.*)$/\1/p'; }

cleanup() {
  msi /x "$(winepath -w "$work/KVbpac-new.msi")" /qn
  msi /x "$(winepath -w "$work/KVbpac-old.msi")" /qn
  wine reg delete "$envkey" /v KORAVEL_NO_EXTERNAL_IP /f >/dev/null 2>&1 || true
  wine reg delete "$envkey" /v WINEDEBUG /f >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  wineserver -p 2>/dev/null || true
  rm -rf "$drive/ProgramData/Koravel" "$drive/Program Files/Koravel"
}

[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1
rm -rf "$drive/ProgramData/Koravel" "$drive/Program Files/Koravel"
# The service stays off the internet; services take their environment from
# the registry, which Wine's service manager reads when it starts.
wine reg add "$envkey" /v KORAVEL_NO_EXTERNAL_IP /d 1 /f >/dev/null
# Wine keeps no event log: what the service reports goes to the "eventlog"
# debug channel of its process, whose output ends up where the service
# manager's does.
wine reg add "$envkey" /v WINEDEBUG /d "-all,err+eventlog" /f >/dev/null
wineserver -k 2>/dev/null || true
wineserver -p
WINEDEBUG="-all,err+eventlog" wineboot >/dev/null 2>"$work/services.log" || true
trap cleanup EXIT

port="$(free_port)"
mkdir -p "$data"
printf '[KVbpacSVC]\r\nPort=%s\r\n\r\n[KVserver]\r\nPort=%s\r\nHost=127.0.0.1\r\n\r\n' "$port" "$(free_port)" \
  >"$data/Koravel.ini"

# Windows error texts reach the log and message boxes in UTF-8 on a Windows in
# another language.
KC_TEST_FRENCH=1 LC_ALL=fr_FR.UTF-8 LANG=fr_FR.UTF-8 wine "$bin/test_WinPackage.exe" \
  --gtest_filter=WinPackage.SystemErrorTextsAreUtf8 >>"$work/commands.log" 2>&1 &&
  ok "system error texts in UTF-8 in French" || fail "system error texts in French"

# --- silent install ---------------------------------------------------------
t0="$(seconds)"
check "msiexec /i /qn succeeds" msi /i "$(winepath -w "$work/KVbpac-old.msi")" /qn
t1="$(seconds)"
check "the service runs after the installation" wait_state RUNNING
body="$(info)"
if contains "$body" "name=" && contains "$body" "Online  :"; then ok "/info answers from Linux"; else fail "/info: $body"; fi
metrics() { curl -s -m 5 "http://127.0.0.1:$port/metrics"; }
contains "$(metrics)" 'kvbpac_build_info{version="8.0.1"} 1' && ok "the installed service is version 8.0.1" ||
  fail "metrics: $(metrics | grep build_info)"
check "program files under Program Files" test -f "$app/KVbpacSVC.exe" -a -f "$app/KVbpacMGR.exe" -a -f "$app/Sample.lbx"
check "the installed programs are stripped" bash -c "! x86_64-w64-mingw32-objdump -h '$app/KVbpacSVC.exe' | grep -q debug_info && \
  [ \$(stat -c %s '$app/KVbpacSVC.exe') -le \$(stat -c %s '$bin/KVbpacSVC.exe') ]"
check "Start-menu shortcut to the manager" grep -qa 'KVbpacMGR.exe' "$lnk" "$user_lnk"
code="$(product_code "$work/KVbpac-old.msi")"
[ "$(regval "$uninst\\$code" DisplayName)" = "Koravel" ] && ok "installed-programs entry: name" || fail "installed-programs entry: name"
[ "$(regval "$uninst\\$code" DisplayVersion)" = "8.0.1" ] && ok "installed-programs entry: version" ||
  fail "installed-programs entry: version"
[ "$(regval "$uninst\\$code" Publisher)" = "Koravel Labelling Systems" ] && ok "installed-programs entry: publisher" ||
  fail "installed-programs entry: publisher"
[ "$(regval "$svc" Start)" = "0x2" ] && ok "automatic start" || fail "automatic start: $(regval "$svc" Start)"
[ "$(regval "$svc" DisplayName)" = 'Koravel "bPAC Label Printing" Service' ] && ok "display name" || fail "display name"
[ "$(regval "$svc" Description)" = "Koravel - provides support for Brother bPAC Label Printers" ] &&
  ok "description" || fail "description"
[ "$(regval "$evt" EventMessageFile)" = "$exe" ] && ok "event source with the program as message file" ||
  fail "event source: $(regval "$evt" EventMessageFile)"
# Wine keeps no recovery actions (sc qfailure does not exist there); the
# package's command is what a Windows SCM receives.
msiinfo export "$work/KVbpac-old.msi" CustomAction | grep -qF 'failure KVbpacService reset= 86400 actions= restart/5000/restart/5000/restart/60000' &&
  ok "recovery actions in the package" || fail "recovery actions in the package"
# Wine's installer writes the program's path without the quotes that Windows
# Installer and /INSTALL put around it: the comparison leaves them out.
settings() {
  for v in Type Start ErrorControl ImagePath DisplayName Description ObjectName; do
    echo "$v=$(regval "$svc" "$v")"
  done | sed -E 's/^ImagePath="(.*)"$/ImagePath=\1/'
  echo "EventMessageFile=$(regval "$evt" EventMessageFile)"
}
settings >"$work/settings-msi.txt"

# --- the program run by hand beside the running service ------------------
before="$(md5sum <"$log")"
ini_before="$(md5sum <"$data/Koravel.ini")"
wine "$exe" </dev/null >"$work/by-hand.txt" 2>&1
rc=$?
[ "$rc" -ne 0 ] && ok "run by hand exits non-zero ($rc)" || fail "run by hand exits 0"
grep -q '/INSTALL' "$work/by-hand.txt" && ok "run by hand says how to install" || fail "run by hand: $(cat "$work/by-hand.txt")"
[ "$(md5sum <"$log")" = "$before" ] && ok "the service's log is unchanged byte for byte" || fail "the log changed"
[ "$(md5sum <"$data/Koravel.ini")" = "$ini_before" ] && ok "the settings are unchanged" || fail "the settings changed"

# --- a start with the TCP port taken --------------------------------------
check "settingput answers" curl -sf -m 5 "http://127.0.0.1:$port/settingput?p=Colour&v=green"
check "sc stop" wine sc stop KVbpacService
check "the service stops" wait_state STOPPED
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("ready", flush=True); time.sleep(60)' \
  "$port" >"$work/blocker.txt" 2>&1 &
blocker=$!
for _ in $(seq 50); do grep -q ready "$work/blocker.txt" && break; sleep 0.1; done
wine sc start KVbpacService >>"$work/commands.log" 2>&1
check "the start with the port taken fails" wait_state STOPPED
kill "$blocker" 2>/dev/null
wait "$blocker" 2>/dev/null
grep -q "Service failed on start: .*$port" "$log" && ok "the log holds the reason of the failed start" ||
  fail "the log lacks the reason: $(tail -3 "$log")"
grep -a "eventlog" "$work/services.log" | grep -q "Service failed on start: .*$port" &&
  ok "the event of the failed start carries its text" || fail "no event with the reason"
failed_log="$(cat "$log")"
check "sc start with the port free" wine sc start KVbpacService
check "the service runs again" wait_state RUNNING
older="$(find "$data/Log" -type f ! -name KVbpacSVC.log)"
if [ -n "$older" ] && grep -q "Service failed on start" $older; then
  ok "the previous log is kept beside the new one"
else
  fail "no older log with the failed start: $older"
fi
[ "$(cat "$log")" != "$failed_log" ] && ok "the new start wrote a new log" || fail "the log was not recreated"

# --- /UNINSTALL of the running service, /INSTALL after it -----------------
wine "$exe" /UNINSTALL /SILENT >>"$work/commands.log" 2>&1
rc=$?
[ "$rc" -eq 0 ] && ok "/UNINSTALL of the running service succeeds" || fail "/UNINSTALL exit $rc"
wine sc query KVbpacService >/dev/null 2>&1 && fail "the service is still registered" || ok "the service is gone"
curl -s -m 2 "http://127.0.0.1:$port/info" >/dev/null && fail "the service still serves HTTP" ||
  ok "the service stopped serving"
[ -z "$(regval "$evt" EventMessageFile)" ] && ok "/UNINSTALL removes the event source" || fail "event source left"
check "/INSTALL right after succeeds" wine "$exe" /INSTALL /SILENT
settings >"$work/settings-install.txt"
if diff "$work/settings-msi.txt" "$work/settings-install.txt" >>"$work/commands.log"; then
  ok "/INSTALL gives the package's service settings"
else
  fail "/INSTALL and the package differ: $(diff "$work/settings-msi.txt" "$work/settings-install.txt" | tr '\n' ' ')"
fi
check "sc start after /INSTALL" wine sc start KVbpacService
check "the service runs" wait_state RUNNING

# --- major upgrade ----------------------------------------------------------
cp "$root/bpacsim/Sample.lbx" "$app/Added.lbx"
t2="$(seconds)"
check "msiexec /i of the newer package succeeds" msi /i "$(winepath -w "$work/KVbpac-new.msi")" /qn
t3="$(seconds)"
check "the service runs after the upgrade" wait_state RUNNING
grep -q '^Colour=green' "$data/Koravel.ini" && ok "the upgrade keeps Koravel.ini" || fail "Koravel.ini lost"
check "the upgrade keeps the added template" test -f "$app/Added.lbx"
check "the upgrade keeps the log" test -s "$log"
contains "$(info)" "name=" && ok "/info answers after the upgrade" || fail "/info after the upgrade"
contains "$(metrics)" 'kvbpac_build_info{version="8.0.2"} 1' && ok "the upgraded service is version 8.0.2" ||
  fail "metrics after the upgrade: $(metrics | grep build_info)"
code2="$(product_code "$work/KVbpac-new.msi")"
[ "$(regval "$uninst\\$code2" DisplayVersion)" = "8.0.2" ] && ok "the entry shows the new version" ||
  fail "new entry: $(regval "$uninst\\$code2" DisplayVersion)"
[ -z "$(regval "$uninst\\$code" DisplayName)" ] && ok "the older entry is gone" || fail "the older entry stays"

# --- silent uninstall -------------------------------------------------------
t4="$(seconds)"
check "msiexec /x /qn succeeds" msi /x "$(winepath -w "$work/KVbpac-new.msi")" /qn
t5="$(seconds)"
wine sc query KVbpacService >/dev/null 2>&1 && fail "sc query still finds the service" || ok "sc query fails: service gone"
check "the program files are gone" test ! -e "$app/KVbpacSVC.exe" -a ! -e "$app/KVbpacMGR.exe" -a ! -e "$app/Sample.lbx"
# A template the administrator added is theirs: it stays, alone.
[ "$(ls "$app" 2>/dev/null)" = "Added.lbx" ] && ok "only the added template is left" || fail "left: $(ls "$app")"
rm -rf "$drive/Program Files/Koravel"
check "the shortcut is gone" test ! -e "$lnk" -a ! -e "$user_lnk"
[ -z "$(regval "$uninst\\$code2" DisplayName)" ] && ok "the installed-programs entry is gone" || fail "entry stays"
[ -z "$(regval "$evt" EventMessageFile)" ] && ok "the event source is gone" || fail "the event source stays"
check "settings and log stay for a later installation" test -f "$data/Koravel.ini" -a -f "$log"

echo "msi: $(stat -c %s "$work/KVbpac-new.msi") bytes; install $(took "$t0" "$t1"), upgrade $(took "$t2" "$t3"), uninstall $(took "$t4" "$t5")" | tee "$work/figures.txt"
echo "wine-msi: $passed checks passed, $failed failed; $(cat "$work/figures.txt")"
[ "$failed" -eq 0 ]
