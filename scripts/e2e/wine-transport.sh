#!/usr/bin/env bash
# The transport of the Windows build of the service under Wine's Service
# Control Manager: per-address cap (the longest waiting make room), a label stuck in the simulated SDK, and
# the stop's bound. The Linux driver does the checking.
set -euo pipefail

source "$(dirname "$0")/../wine-common.sh"
wine_need "$bin/KVbpacSVC.exe" "$bin/bpacsim.dll" "$root/build/linux/bin/wine_transport"
work="$root/build/wine-transport"
rm -rf "$work"
mkdir -p "$work"
wine_install_service KVtransport
KVBPAC_E2E_WORK="$work" "$root/build/linux/bin/wine_transport"
echo "wine-transport: one peer kept to its cap, others served, a stuck label stalled no one, the stop ended"
