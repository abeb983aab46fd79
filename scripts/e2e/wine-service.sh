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
KVBPAC_E2E_WORK="$work" "$root/build/linux/bin/wine_service"
echo "wine-service: installed, started, printed through COM, registered over UDP, stopped, uninstalled"
