#!/usr/bin/env bash
# The Debian package end to end: built by packaging/build-deb.sh, its contents
# and its unit checked (lintian, systemd-analyze verify and security), then
# installed, used and removed with dpkg in private mount, network and process
# namespaces whose /usr, /etc and /var are overlays on scratch folders: this
# machine's own /usr, /etc and /var never change.
#
# Inside, the installed programs run as an administrator runs them: the
# service as its unit starts it (user kvbpac, no XDG_DATA_HOME, a notify
# socket, standard error to a stand-in journal), the manager console as root;
# `svcport 17003` and `save` reach the service's settings file and the
# restarted service listens on 17003.
#
# systemd is not PID 1 here, so a stand-in for systemctl starts and stops the
# service (scripts/e2e/linux-package/systemctl): the unit's sandbox is checked
# offline, not applied, and the package's start on installation is skipped as
# it is on any machine without a running systemd.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"

fail() { echo "FAILED: $*"; exit 1; }
check() { # check <what> <command...>
  local what="$1"; shift
  if "$@"; then echo "  ok: $what"; else fail "$what"; fi
}

if [ "${1:-}" != "--inside" ]; then
  # Namespaces, overlays and dpkg need root.
  if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi
  kc_need_package
  work="$KC_ROOT/build/e2e-package"
  rm -rf "$work"
  mkdir -p "$work"

  echo "== build"
  deb="$("$KC_ROOT/packaging/build-deb.sh" "$work")"
  echo "  $(basename "$deb"): $(stat -c %s "$deb") bytes"

  echo "== contents"
  dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's|^|  |'
  listing="$(dpkg-deb -c "$deb" | awk '{print $6}')"
  for f in ./usr/lib/kvbpac/KVbpacSVC ./usr/lib/kvbpac/KVbpacMGR ./usr/lib/kvbpac/Sample.lbx \
    ./lib/systemd/system/KVbpacService.service ./usr/share/doc/kvbpac/copyright; do
    check "holds $f" grep -qx -- "$f" <<<"$listing"
  done
  dpkg-deb -x "$deb" "$work/x"
  check "programs are stripped" sh -c "! readelf -S '$work/x/usr/lib/kvbpac/KVbpacSVC' | grep -q '\.symtab'"

  echo "== lintian"
  lintian --fail-on error --allow-root --tag-display-limit 0 "$deb" | sed 's|^|  |' || fail "lintian reports errors"
  echo "  ok: no errors"

  echo "== the unit's exposure (systemd-analyze security, offline)"
  unit="$work/x/lib/systemd/system/KVbpacService.service"
  systemd-analyze security --offline=true "$unit" 2>&1 | tail -1 | sed 's|^|  |'
  check "exposure at most 2.5" systemd-analyze security --offline=true --threshold=25 "$unit" >/dev/null 2>&1

  echo "== install, use and remove in a private namespace"
  rc=0
  # A process namespace too: whatever still runs when the suite ends goes with it.
  unshare --mount --net --pid --fork --mount-proc bash "$0" --inside "$deb" "$work" || rc=$?

  echo "== this machine is unchanged"
  check "no /usr/lib/kvbpac" test ! -e /usr/lib/kvbpac
  check "no unit in /lib/systemd/system" test ! -e /lib/systemd/system/KVbpacService.service
  check "no /var/lib/Koravel" test ! -e /var/lib/Koravel
  check "no user kvbpac" sh -c '! getent passwd kvbpac >/dev/null'
  check "dpkg does not know the package" sh -c '! dpkg-query -W kvbpac >/dev/null 2>&1'
  [ "$rc" -eq 0 ] || exit "$rc"
  echo "linux-package: $(basename "$deb") $(stat -c %s "$deb") bytes; lintian clean; installed, saved a port through the manager, removed and purged in a namespace"
  exit 0
fi

# ---- inside the namespace -------------------------------------------------
deb="$2"
work="$3"
mount --make-rprivate /
for dir in usr etc var; do
  mkdir -p "$work/ovl/$dir/upper" "$work/ovl/$dir/work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/ovl/$dir/upper,workdir=$work/ovl/$dir/work" "/$dir"
done
mkdir -p "$work/run"
mount --bind "$work/run" /run  # no systemd here: /run/systemd/system is absent
ip link set lo up

# Short: the notify socket's path must fit a socket address.
export KV_STANDIN_DIR="$(mktemp -d /tmp/kvsd.XXXXXX)"
trap 'rm -rf "$KV_STANDIN_DIR"' EXIT
chmod 0755 "$work" "$KV_STANDIN_DIR"
standin="$here/linux-package"
journal="$KV_STANDIN_DIR/KVbpacService.service.journal"
# The administrator's shell: root, the stand-in systemctl first on the path.
admin() { env -i PATH="$standin:/usr/sbin:/usr/bin:/sbin:/bin" HOME=/root LANG=C.UTF-8 \
  KV_STANDIN_DIR="$KV_STANDIN_DIR" KORAVEL_NO_EXTERNAL_IP=1 "$@"; }
wait_state() { # wait_state <ActiveState>
  for _ in $(seq 150); do
    admin systemctl show --property=LoadState,ActiveState -- KVbpacService.service | grep -qx "ActiveState=$1" && return 0
    sleep 0.1
  done
  return 1
}
http_ok() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$1/info" | grep -qx 200; }

echo "-- dpkg -i"
dpkg -i "$deb" | sed 's|^|  |'
check "programs in /usr/lib/kvbpac" test -x /usr/lib/kvbpac/KVbpacSVC -a -x /usr/lib/kvbpac/KVbpacMGR
check "template beside the service" test -f /usr/lib/kvbpac/Sample.lbx
check "user kvbpac exists" getent passwd kvbpac
check "data folder belongs to kvbpac" test "$(stat -c %U:%a /var/lib/Koravel/v8)" = "kvbpac:750"
check "program folder: group kvbpac may add templates" test "$(stat -c %U:%G:%a /usr/lib/kvbpac)" = "root:kvbpac:1775"
check "unit enabled" test -L /etc/systemd/system/multi-user.target.wants/KVbpacService.service
check "systemd-analyze verify" systemd-analyze verify /lib/systemd/system/KVbpacService.service
mkdir -p "$work/units"
env -i PATH=/usr/bin:/bin KORAVEL_NO_EXTERNAL_IP=1 XDG_DATA_HOME="$work/scratch" KVBPAC_SYSTEMD_DIR="$work/units" \
  /usr/lib/kvbpac/KVbpacSVC -install -silent
check "-install writes the packaged unit" cmp "$work/units/KVbpacService.service" /lib/systemd/system/KVbpacService.service

echo "-- the common data folder"
printf 'quit\n' | admin KVbpacMGR >/dev/null
check "root's manager: /var/lib/Koravel/v8" test -f /var/lib/Koravel/v8/Log/KVbpacMGR.log
useradd --create-home --home-dir "$work/home/kvuser" kvuser
printf 'quit\n' | env -i PATH=/usr/bin:/bin HOME="$work/home/kvuser" KORAVEL_NO_EXTERNAL_IP=1 \
  setpriv --reuid=kvuser --regid=kvuser --clear-groups /usr/lib/kvbpac/KVbpacMGR >/dev/null
check "an ordinary user's manager: ~/.local/share/Koravel/v8" \
  test -f "$work/home/kvuser/.local/share/Koravel/v8/Log/KVbpacMGR.log"

echo "-- the service as its unit starts it"
admin systemctl start --no-block -- KVbpacService.service
check "service ready (READY=1)" wait_state active
check "answers on 17002" http_ok 17002
check "its settings file is the common one" grep -qi '^Port=17002' /var/lib/Koravel/v8/Koravel.ini
check "settings file belongs to kvbpac" test "$(stat -c %U /var/lib/Koravel/v8/Koravel.ini)" = kvbpac
# The journal holds the log's lines without their time stamps, after <6>.
log=/var/lib/Koravel/v8/Log/KVbpacSVC.log
head -12 "$journal" | sed 's|^|  journal: |'
grep -a '^<6>>> ' "$journal" | sed 's/^<6>//' >"$work/journal-startup.txt"
tr -d '\r' <"$log" | grep -a '^.\{24\}>> ' | cut -c25- >"$work/log-startup.txt"
check "start-up lines in the journal and the log are the same texts" cmp "$work/journal-startup.txt" "$work/log-startup.txt"
check "the journal got the start-up lines" test "$(wc -l <"$work/journal-startup.txt")" -ge 8

echo "-- the manager saves port 17003 and restarts the service"
printf 'svcport 17003\nsave\nquit\n' | admin KVbpacMGR >"$work/manager.txt" 2>&1
sed 's|^|  manager: |' "$work/manager.txt" | grep -E 'labPrinted|labSVC|Error' || true
check "the manager restarted the service" grep -q 'labPrinted: "KVbpacService" restarted' "$work/manager.txt"
check "the service's settings file holds 17003" grep -qi '^Port=17003' /var/lib/Koravel/v8/Koravel.ini
check "service ready again" wait_state active
check "answers on 17003" http_ok 17003
check "no longer on 17002" sh -c '! curl -s --max-time 2 http://127.0.0.1:17002/info >/dev/null'
check "the restart kept the previous log" grep -q 'READY : listening on TCP port 17002' /var/lib/Koravel/v8/Log/KVbpacSVC.old.log
check "the new log names 17003" grep -q 'READY : listening on TCP port 17003' "$log"

echo "-- a start that fails reaches the journal as an error"
mkdir -p "$work/clash/Koravel/v8"
printf '[KVbpacSVC]\nPort=17003\n' >"$work/clash/Koravel/v8/Koravel.ini"
chown -R kvbpac:kvbpac "$work/clash"
: >"$work/clash.journal"
rc=0
env -i PATH=/usr/bin:/bin XDG_DATA_HOME="$work/clash" KORAVEL_NO_EXTERNAL_IP=1 \
  JOURNAL_STREAM="$(stat -c '%d:%i' "$work/clash.journal")" \
  setpriv --reuid=kvbpac --regid=kvbpac --clear-groups /usr/lib/kvbpac/KVbpacSVC 2>>"$work/clash.journal" || rc=$?
sed 's|^|  journal: |' "$work/clash.journal" | grep -v '^  journal: <6>>> ' || true
check "exits non-zero" test "$rc" -ne 0
check "the reason carries the error priority" grep -q '^<3>KVbpacService: ' "$work/clash.journal"
check "the running service still answers" http_ok 17003

echo "-- dpkg -r, dpkg -P"
admin systemctl stop --no-block -- KVbpacService.service
wait_state inactive || true
dpkg -r kvbpac | sed 's|^|  |'
check "programs gone" test ! -e /usr/lib/kvbpac/KVbpacSVC
check "unit gone" test ! -e /lib/systemd/system/KVbpacService.service
check "unit disabled" test ! -L /etc/systemd/system/multi-user.target.wants/KVbpacService.service
check "data kept" test -f /var/lib/Koravel/v8/Koravel.ini
dpkg -P kvbpac | sed 's|^|  |'
check "data gone after purge" test ! -e /var/lib/Koravel
check "no override left" sh -c '! dpkg-statoverride --list /usr/lib/kvbpac'
