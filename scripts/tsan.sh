#!/usr/bin/env bash
# The HTTP server suite built with ThreadSanitizer and run a few times over
# (its stop/start and hand-over cases are where races would show). Any report
# fails the run. Not part of scripts/test.sh: the instrumented build takes minutes.
set -euo pipefail

source "$(dirname "$0")/common.sh"
cd "$KC_ROOT"
rounds="${1:-3}"
[ -f build/tsan/CMakeCache.txt ] || cmake --preset tsan -S . >/dev/null
cmake --build build/tsan -j "$KC_JOBS" --target test_kcHTTPserver >/dev/null
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for ((i = 1; i <= rounds; i++)); do
  if ! build/tsan/bin/test_kcHTTPserver --gtest_brief=1 >"build/tsan/run-$i.log" 2>&1; then
    tail -n 60 "build/tsan/run-$i.log"
    echo "tsan: round $i of $rounds FAILED (build/tsan/run-$i.log)"
    exit 1
  fi
done
echo "tsan: HTTP server suite clean over $rounds rounds"
