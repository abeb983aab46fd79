#!/usr/bin/env bash
# Builds the Linux program and runs the label print service in the foreground on
# port 17002, with the simulated printer and a sample template beside it.
# Ctrl-C stops it. `scripts/run.sh --real` prints for real instead: SVG
# templates over IPP to the printer that Printer= in the settings file names.
source "$(dirname "$0")/common.sh"

kc_need_linux
kc_build linux >/dev/null

# A development run keeps the user's own data folder, also as root (whose
# common data folder is otherwise the installed service's /var/lib).
export XDG_DATA_HOME="${XDG_DATA_HOME:-$HOME/.local/share}"
bin="$KC_ROOT/build/linux/bin"
cp "$KC_ROOT/bpacsim/Sample.lbx" "$bin/Sample.lbx"
cp "$KC_ROOT"/templates/*.svg "$bin/"
if [ "${1:-}" = "--real" ]; then
  shift
  unset KVBPAC_SIM
  echo "Printing over IPP; templates: $(cd "$bin" && ls *.svg | tr '\n' ' ')"
else
  export KVBPAC_SIM="${KVBPAC_SIM-}"  # set: the simulated printer (empty: its built-in one)
  echo "Simulated printer; templates: $(cd "$bin" && ls *.lbx | tr '\n' ' ')"
fi
echo "Service folder: $bin"
echo "Try: curl 'http://127.0.0.1:17002/label?lbx=Sample&lines=ABC%20123'"
exec "$bin/KVbpacSVC" "$@"
