# Shared by the end-to-end suites that run the Windows service in Wine's
# Service Control Manager (sourced): the Wine prefix, an install folder with
# the service and our COM server for the simulated SDK, the simulator's
# settings in the registry environment, and the cleanup afterwards.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/mingw/bin"
export WINEPREFIX="${WINEPREFIX:-$root/build/wineprefix}"
export WINEDEBUG=-all
drive="$WINEPREFIX/drive_c"
envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'

# wine_need <file>...: stops with a hint when a build output is missing.
wine_need() {
  for f in "$@"; do
    [ -f "$f" ] || { echo "missing $f: build the mingw preset (and for Linux drivers, the linux preset) first"; exit 1; }
  done
}

# wine_install_service <folder> [<file for the program folder>...]:
# C:\<folder>\app holds KVbpacSVC.exe, Sample.lbx and the given files;
# C:\<folder> holds bpacsim.dll and sim.ini, one printer "Wine Label Printer"
# with its journal in C:\<folder>\journal.jsonl. The simulator's settings go
# to the system environment in the registry, where services take their
# environment from, as on Windows; Wine's service manager reads it when it
# starts, so the Wine server is restarted (and kept). The COM server is
# registered, and everything is undone when the script exits.
wine_install_service() {
  wine_folder="$1"
  shift
  [ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1
  rm -rf "${drive:?}/$wine_folder" "$drive/ProgramData/Koravel"
  mkdir -p "$drive/$wine_folder/app"
  cp "$bin/KVbpacSVC.exe" "$root/bpacsim/Sample.lbx" "$@" "$drive/$wine_folder/app/"
  cp "$bin/bpacsim.dll" "$drive/$wine_folder/"
  printf '[Printers]\r\n1=Wine Label Printer\r\n[Journal]\r\nFile=C:\\%s\\journal.jsonl\r\n' "$wine_folder" \
    >"$drive/$wine_folder/sim.ini"

  wine reg add "$envkey" /v KVBPAC_SIM /d "C:\\$wine_folder\\sim.ini" /f >/dev/null
  wine reg add "$envkey" /v KORAVEL_NO_EXTERNAL_IP /d 1 /f >/dev/null
  wineserver -k 2>/dev/null || true
  wineserver -p
  wineboot >/dev/null 2>&1 || true

  trap wine_uninstall_service EXIT
  wine regsvr32 /s "C:\\$wine_folder\\bpacsim.dll"
}

wine_uninstall_service() {
  wine sc stop KVbpacService >/dev/null 2>&1 || true
  wine "C:\\$wine_folder\\app\\KVbpacSVC.exe" /UNINSTALL /SILENT >/dev/null 2>&1 || true
  wine regsvr32 /s /u "C:\\$wine_folder\\bpacsim.dll" >/dev/null 2>&1 || true
  wine reg delete "$envkey" /v KVBPAC_SIM /f >/dev/null 2>&1 || true
  wine reg delete "$envkey" /v KORAVEL_NO_EXTERNAL_IP /f >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  wineserver -p 2>/dev/null || true
  # The next user of the prefix (a screenshot, another suite) starts clean.
  rm -rf "${drive:?}/$wine_folder" "$drive/ProgramData/Koravel"
}

# wine_start_service <folder>: installs C:\<folder>\app\KVbpacSVC.exe in Wine's
# Service Control Manager, starts it and waits until it runs; stops the
# script when it does not.
wine_start_service() {
  wine "C:\\$1\\app\\KVbpacSVC.exe" /INSTALL /SILENT
  wine sc start KVbpacService >/dev/null
  for _ in $(seq 100); do
    wine sc query KVbpacService 2>/dev/null | tr -d '\r' | grep -q 'RUNNING' && return 0
    sleep 0.2
  done
  echo "the service did not start"
  exit 1
}

# wine_open_manager <display> <program folder> <desktop name>: starts an X
# display and the manager on a Wine desktop on it, and waits for its window
# (fails when it does not appear). Sets DISPLAY, xvfb_pid and app_pid.
wine_open_manager() {
  Xvfb "$1" -screen 0 640x640x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do xdpyinfo -display "$1" >/dev/null 2>&1 && break; sleep 0.2; done
  export DISPLAY="$1"
  (cd "$2" && exec wine explorer /desktop="$3",640x640 KVbpacMGR.exe) >/dev/null 2>&1 &
  app_pid=$!
  for _ in $(seq 150); do wine_manager_up && return 0; sleep 0.2; done
  return 1
}

wine_manager_up() { xwininfo -root -tree 2>/dev/null | grep -q '"KV bpac Service Manager"'; }
