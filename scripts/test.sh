#!/usr/bin/env bash
# Installs what is missing, builds both targets, runs every Linux suite with
# CTest, every Windows suite under Wine, then the end-to-end suites, and ends
# with one line "N passed, N failed" (suites, not single cases).
source "$(dirname "$0")/common.sh"
set +e

passed=0
failed=0
failures=()
count() {  # count <name> <exit code>
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$1"); fi
}

kc_need_linux
kc_need_windows
kc_need_package
kc_need_msi
kc_need_ipp

phase() { echo "== $1 (at ${SECONDS} s)"; }
phase "Building linux"
kc_build linux || { echo "0 passed, 1 failed"; exit 1; }
phase "Building mingw"
kc_build mingw || { echo "0 passed, 1 failed"; exit 1; }

phase "Linux suites (CTest)"
ctest --test-dir "$KC_ROOT/build/linux" -j "$KC_JOBS" --output-on-failure --timeout 300 \
  >"$KC_ROOT/build/linux/ctest.log" 2>&1
while read -r name result; do
  count "linux:$name" "$result"
done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+ *(\*\*\*)?([A-Za-z]+).*/\1 \3/p' \
          "$KC_ROOT/build/linux/ctest.log" | awk '{print $1, ($2=="Passed"?0:1)}')
grep -E 'tests passed|tests failed' "$KC_ROOT/build/linux/ctest.log"
if grep -qE '^[0-9]+% tests passed, [1-9]' "$KC_ROOT/build/linux/ctest.log"; then
  sed -n '/The following tests FAILED/,$p' "$KC_ROOT/build/linux/ctest.log"
  grep -B40 -E '\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout' "$KC_ROOT/build/linux/ctest.log" | tail -80
fi

# Suites that use neither Wine, nor X displays, nor host ports (the package
# under a real systemd, in a container of its own) run beside the Wine
# suites, which mostly wait.
beside_wine=(linux-systemd)
background=()
for name in "${beside_wine[@]}"; do
  suite="$KC_ROOT/scripts/e2e/$name.sh"
  [ -f "$suite" ] || continue
  timeout 900 bash "$suite" >"$KC_ROOT/build/e2e-$name.log" 2>&1 &
  background+=("$name:$!")
done

phase "Windows suites (Wine)"
export WINEPREFIX="$KC_ROOT/build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -p 2>/dev/null  # keep one server for the whole run
while read -r exe; do
  [ -n "$exe" ] || continue
  log="$KC_ROOT/build/mingw/$exe.wine.log"
  timeout 300 wine "$KC_ROOT/build/mingw/bin/$exe.exe" >"$log" 2>&1
  rc=$?
  count "wine:$exe" "$rc"
  if [ "$rc" -eq 0 ]; then echo "  $exe: $(grep -E '^\[  PASSED  \]' "$log" | tr -d '\r')"
  else echo "  $exe: FAILED (exit $rc)"; tail -40 "$log"; fi
done <"$KC_ROOT/build/mingw/test-executables.txt"

phase "End-to-end suites"
for suite in "$KC_ROOT"/scripts/e2e/*.sh; do
  [ -f "$suite" ] || continue
  name="$(basename "$suite" .sh)"
  [[ " ${beside_wine[*]} " == *" $name "* ]] && continue  # already running
  log="$KC_ROOT/build/e2e-$name.log"
  timeout 600 bash "$suite" >"$log" 2>&1
  rc=$?
  count "e2e:$name" "$rc"
  if [ "$rc" -eq 0 ]; then echo "  $name: $(tail -1 "$log")"
  else echo "  $name: FAILED (exit $rc)"; tail -40 "$log"; fi
done

for entry in "${background[@]}"; do
  name="${entry%%:*}"
  wait "${entry##*:}"
  rc=$?
  log="$KC_ROOT/build/e2e-$name.log"
  count "e2e:$name" "$rc"
  if [ "$rc" -eq 0 ]; then echo "  $name: $(tail -1 "$log")"
  else echo "  $name: FAILED (exit $rc)"; tail -40 "$log"; fi
done

wineserver -k 2>/dev/null
((${#failures[@]})) && printf 'failed: %s\n' "${failures[@]}"
echo "== Done in ${SECONDS} s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
