#!/usr/bin/env bash
# Web pages against the service, in a real browser: headless Chromium (from
# Debian, driven through playwright-core from npm, which is kept in a cache
# folder outside the checkout and never downloads a browser) in a private
# network namespace where loopback also holds a stand-in LAN address for the
# service and one for the pages. Hostile pages (one on the private network,
# one marked public) send every kind of request and navigation to 127.0.0.1,
# the LAN address and 0.0.0.0: nothing prints and the settings file stays the
# same byte for byte. A rebound page is misdirected, a listed page prints,
# and a LAN peer cannot take the first step of a takeover.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"

lan=10.77.0.1   # the service's address on the stand-in LAN
peer=10.77.0.2  # another computer on it
pages=10.77.0.9 # where the web pages are served
port=17002

fail() { echo "FAILED: $*"; echo "0 passed, 1 failed"; exit 1; }

if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi
  kc_need_browser
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/kvbpac-browser-e2e"
  if [ ! -f "$cache/node_modules/playwright-core/package.json" ]; then
    mkdir -p "$cache"
    # PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: the browser is Debian's.
    (cd "$cache" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent playwright-core@1.66) \
      || fail "npm install playwright-core"
  fi
  svc="$KC_ROOT/build/linux/bin/KVbpacSVC"
  [ -x "$svc" ] || fail "$svc is not built"
  work="$KC_ROOT/build/e2e-browser"
  rm -rf "$work"
  mkdir -p "$work"
  exec unshare --net env KC_WORK="$work" KC_SVC="$svc" KC_PW="$cache/node_modules/playwright-core" \
    bash "$0" --inside
fi

# Inside the private network namespace.
ip link set lo up
for a in "$lan" "$peer" "$pages"; do ip addr add "$a/32" dev lo; done

work="$KC_WORK"
mkdir -p "$work/app" "$work/data/Koravel/v8"
cp "$KC_SVC" "$work/app/KVbpacSVC"
printf 't' >"$work/app/Spine.lbx"
printf '<svg xmlns="http://www.w3.org/2000/svg"><text>x</text></svg>' >"$work/app/Spine.svg"
printf '[Printers]\n1=Label Printer A\n[Journal]\nFile=%s\n' "$work/journal.jsonl" >"$work/sim.ini"
ini="$work/data/Koravel/v8/Koravel.ini"
printf '[KVbpacSVC]\r\nPort=%s\r\nAllowOrigins=http://admin.test:8083\r\n' "$port" >"$ini"

env -i XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" HOME="$work" PATH=/usr/bin:/bin \
  KVBPAC_SIM="$work/sim.ini" KORAVEL_NO_EXTERNAL_IP=1 "$work/app/KVbpacSVC" >"$work/output.txt" 2>&1 &
svc_pid=$!
trap 'kill "$svc_pid" 2>/dev/null || true' EXIT
log="$work/data/Koravel/v8/Log/KVbpacSVC.log"
for _ in $(seq 100); do
  grep -q "READY : listening on TCP port $port" "$log" 2>/dev/null && break
  kill -0 "$svc_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "READY : listening on TCP port $port" "$log" 2>/dev/null || { cat "$work/output.txt" "$log"; fail "the service did not start"; }

failed=0
check() { # check <what> <expected> <actual>
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; failed=$((failed + 1)); fi
}
answer() { curl -s -w ' %{http_code}' "$@"; }

# A LAN peer, and curl with a rebound name: refused at the first step.
before="$(sha256sum "$ini")"
check "a LAN peer cannot list an origin" "Forbidden : security settings change only from this computer 403" \
  "$(answer --interface "$peer" "http://$lan:$port/settingput?p=AllowOrigins&v=http://attacker.test:8081")"
check "a LAN peer cannot move the fence" "Forbidden : security settings change only from this computer 403" \
  "$(answer --interface "$peer" "http://$lan:$port/settingput?p=AllowFrom&v=$peer")"
check "a rebound name is misdirected" "Misdirected Request : unknown host name 421" \
  "$(answer -H "Host: attacker.example:$port" "http://$lan:$port/label?lbx=Spine&lines=Curl")"
check "a rebound name reads no info" "Misdirected Request : unknown host name 421" \
  "$(answer -H "Host: attacker.example:$port" "http://$lan:$port/info")"
check "the settings file is unchanged" "$before" "$(sha256sum "$ini")"
# The journal holds the service's own look at the SDK at start; no template was opened.
check "nothing printed" "0" "$(cat "$work/journal.jsonl" 2>/dev/null | grep -c '"OpenLBX"' || true)"

# The browser.
SVC_INI="$ini" SVC_JOURNAL="$work/journal.jsonl" LAN="$lan" PAGES="$pages" PLAYWRIGHT_CORE="$KC_PW" \
  timeout 100 node "$here/linux-browser/drive.cjs" || failed=$((failed + 1))

# Callers that are not browsers are served as before, from the LAN too.
check "curl prints from a LAN peer" "1 : Label sent to printer 200" \
  "$(answer --interface "$peer" "http://$lan:$port/label?lbx=Spine&lines=Peer")"

if [ "$failed" -eq 0 ]; then
  echo "linux-browser: 1 passed, 0 failed"
else
  echo "linux-browser: 0 passed, 1 failed"
  exit 1
fi
