#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 root (debootstrap
# minbase, from the archive this machine's apt uses, cached as a tarball in
# /var/cache/kvbpac-ci and made again when missing) booted with systemd-nspawn
# as PID 1 in a network namespace of its own. The package is built with
# packaging/debian/build-deb.sh, read by lintian (--pedantic) and readelf,
# then installed, used, upgraded, removed, installed again and purged inside.
# The container and its cgroups are removed afterwards.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"
if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi
kc_need_package

work="$KC_ROOT/build/e2e-systemd"
cache=/var/cache/kvbpac-ci
tarball="$cache/debian12-minbase.tar.zst"
root="$work/root"
machine=hpkg-kvbpac
# What the root holds besides the package's own dependencies: systemd as
# PID 1, curl to ask the service, logrotate for the package's rule, and the
# libraries the Linux printing brings.
base_packages="systemd,systemd-sysv,dbus,adduser,curl,logrotate,procps,fonts-dejavu-core,libcups2,librsvg2-2,libcairo2"

passed=0
checks=()
failed=()
check() { # check <what> <command...>
  local what="$1"
  shift
  if "$@" >>"$work/commands.log" 2>&1; then
    echo "  ok: $what"
    passed=$((passed + 1))
    checks+=("$what")
  else
    echo "  FAILED: $what"
    failed+=("$what")
    return 1
  fi
}

nspawn_pid=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    local leader
    leader="$(pgrep -P "$nspawn_pid" | head -1 || true)"
    [ -n "$leader" ] && nsenter -t "$leader" -a -- /bin/systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 40); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.25; done
    kill -9 "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  # nspawn leaves its cgroups (payload, supervisor) behind on this host.
  for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    for group in payload supervisor; do
      [ -d "$hierarchy/$group" ] && find "$hierarchy/$group" -depth -type d -exec rmdir {} \; 2>/dev/null || true
    done
  done
  rm -rf "$root"
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work"
t_start=$SECONDS

echo "== build"
# Beside the Wine suites in CI: the build yields to them.
deb="$(nice -n 10 "$KC_ROOT/packaging/debian/build-deb.sh" "$work")"
version="$(dpkg-deb -f "$deb" Version)"
echo "  $(basename "$deb"): $(stat -c %s "$deb") bytes, built in $((SECONDS - t_start)) s"

# From here on every outcome is a check's: a failing command does not end the suite.
set +e

echo "== lintian --pedantic"
lintian --pedantic --display-info --allow-root --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
sed 's|^|  |' "$work/lintian.txt"
check "lintian --pedantic reports nothing" test ! -s "$work/lintian.txt"

echo "== hardening (readelf)"
dpkg-deb -x "$deb" "$work/x"
for prog in KVbpacSVC KVbpacMGR; do
  f="$work/x/usr/sbin/$prog"
  readelf -d "$f" | grep -E 'FLAGS' | sed "s|^|  $prog:|"
  check "$prog: BIND_NOW" sh -c "readelf -d '$f' | grep -qE 'FLAGS.*(BIND_NOW|NOW)'"
  check "$prog: PIE" sh -c "readelf -h '$f' | grep -q 'DYN (Position-Independent Executable'"
  check "$prog: full RELRO" sh -c "readelf -lW '$f' | grep -q GNU_RELRO"
  check "$prog: stack protector" sh -c "readelf --dyn-syms -W '$f' | grep -q __stack_chk_fail"
  chk="$(readelf --dyn-syms -W "$f" | grep -oE '__[a-z0-9_]+_chk' | sort -u | tr '\n' ' ')"
  echo "  $prog: fortified: $chk"
  check "$prog: fortified functions (_chk)" test -n "$(grep -v '__stack_chk' <<<"${chk// /$'\n'}")"
  check "$prog: stripped" sh -c "! readelf -S '$f' | grep -q '\.symtab'"
done

echo "== Debian 12 root"
# The package's dependencies, by name.
deps="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/[(|].*//; s/ //g' | grep -v '^$' | tr '\n' ' ')"
make_root() {
  local mirror tmp
  mirror="$(sed -nE 's|^URIs: *(https?://[^ ]*/debian)/?$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)"
  [ -n "$mirror" ] || mirror="$(sed -nE 's|^deb +(https?://[^ ]*/debian)/? +bookworm .*|\1|p' /etc/apt/sources.list 2>/dev/null | head -1)"
  tmp="$cache/root.tmp"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "  debootstrap --variant=minbase bookworm from $mirror"
  debootstrap --variant=minbase --include="$base_packages,$(tr ' ' ',' <<<"$deps" | sed 's/,$//')" \
    bookworm "$tmp" "$mirror" >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; exit 1; }
  rm -rf "$tmp/var/cache/apt/archives/"*.deb
  tar -C "$tmp" --zstd -cf "$tarball.tmp" . && mv "$tarball.tmp" "$tarball"
  rm -rf "$tmp"
}
mkdir -p "$cache"
t_root=$SECONDS
[ -f "$tarball" ] || make_root
mkdir -p "$root"
tar -C "$root" --zstd -xf "$tarball"
missing=""
for d in $deps; do dpkg-query --admindir="$root/var/lib/dpkg" -W "$d" >/dev/null 2>&1 || missing+="$d "; done
if [ -n "$missing" ]; then
  echo "  the cached root lacks $missing: made again"
  rm -rf "$root"
  make_root
  mkdir -p "$root"
  tar -C "$root" --zstd -xf "$tarball"
fi
echo "  root ready in $((SECONDS - t_root)) s"
cp "$deb" "$root/root/kvbpac.deb"
# The same package one version up, for the upgrade.
dpkg-deb -R "$deb" "$work/up"
sed -i -E "s/^Version: .*/Version: $version+1/" "$work/up/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz -b "$work/up" "$root/root/kvbpac-up.deb" >/dev/null

echo "== boot"
t_boot=$SECONDS
systemd-nspawn -D "$root" -b --private-network --keep-unit --register=no -M "$machine" --console=pipe \
  >"$work/console.log" 2>&1 </dev/null &
nspawn_pid=$!
leader=""
for _ in $(seq 100); do
  leader="$(pgrep -P "$nspawn_pid" | head -1 || true)"
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console.log"; echo "linux-systemd: the container did not start"; exit 1; }
# ct <command...>: runs in the container, as its root, in all its namespaces.
ct() { nsenter -t "$leader" -a -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
state=""
for _ in $(seq 240); do
  state="$(ct systemctl is-system-running 2>/dev/null)"
  case "$state" in running | degraded) break ;; esac
  sleep 0.25
done
echo "  systemd $(ct systemctl --version | head -1 | cut -d' ' -f2) is PID 1 ($state) after $((SECONDS - t_boot)) s"
check "systemd runs as PID 1 in the container" test "$(ct cat /proc/1/comm)" = systemd
check "the container has its own network (loopback only)" bash -c \
  "[ \"\$(nsenter -t $leader -n ip -o link | awk -F': ' '{print \$2}' | tr '\n' ' ')\" = 'lo ' ]"

svc=KVbpacService
base=/var/lib/Koravel/v8
port=17002
http() { ct curl -s --max-time 5 "http://127.0.0.1:$port/$1"; }
wait_active() { # wait_active: up to 20 s for the unit to be active and answering
  for _ in $(seq 80); do
    [ "$(ct systemctl is-active "$svc")" = active ] && http info | grep -q '^name=' && return 0
    sleep 0.25
  done
  return 1
}
main_pid() { ct systemctl show -P MainPID "$svc"; }

echo "== install"
ct dpkg -i /root/kvbpac.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; }
sed 's|^|  |' "$work/install.log"
check "install: the unit is enabled" test "$(ct systemctl is-enabled "$svc")" = enabled
check "install: the unit is active and answers /info" wait_active
check "the unit is in /usr/lib/systemd/system" ct test -f /usr/lib/systemd/system/$svc.service
check "programs read-only in /usr/sbin" bash -c "[ \"\$(nsenter -t $leader -a stat -c %U:%a /usr/sbin/KVbpacSVC)\" = root:755 ]"
check "nothing under /usr belongs to the service" test -z "$(ct find /usr -user kvbpac -o -group kvbpac)"
check "runs as kvbpac without capabilities" bash -c \
  "nsenter -t $leader -a grep -E '^(Uid|CapEff|NoNewPrivs|Seccomp):' /proc/\$(nsenter -t $leader -a systemctl show -P MainPID $svc)/status |
   tr -s '\t ' ' ' | tr '\n' ';' | grep -q 'CapEff: 0000000000000000;NoNewPrivs: 1;Seccomp: 2;' &&
   [ \"\$(nsenter -t $leader -a stat -c %U /proc/\$(nsenter -t $leader -a systemctl show -P MainPID $svc))\" = kvbpac ]"
http info | sed 's|^|  info: |'
label="$(http 'label?lbx=Sample&lines=ABC%20123')"
echo "  label: $label"
# The template is found; no printer is configured in the container.
check "a label with no printer configured: code 5" grep -qx '5 : BPAC printer : NOT installed' <<<"$label"
check "metrics carry the version $version" bash -c "$(declare -f ct http); leader=$leader port=$port;
  http metrics | grep -qF 'kvbpac_build_info{version=\"${version%%[+~-]*}\"} 1'"
registered() { for _ in $(seq 40); do http metrics | grep -qE '^kvbpac_registrations_total\{result="sent"\} [1-9]' && return 0; sleep 0.25; done; return 1; }
check "the registration datagram leaves the sandbox" registered
check "the log is in /var/log/Koravel, with LF line ends" bash -c \
  "nsenter -t $leader -a test -s /var/log/Koravel/KVbpacSVC.log && ! nsenter -t $leader -a grep -q \$'\r' /var/log/Koravel/KVbpacSVC.log"
check "templates in $base/Templates" ct test -f "$base/Templates/Sample.lbx"
echo "  $(ct systemd-analyze security "$svc" 2>/dev/null | tail -1)"
exposure="$(ct systemd-analyze security "$svc" 2>/dev/null | sed -nE 's/.*Overall exposure level for .*: ([0-9.]+).*/\1/p')"
check "systemd-analyze security: exposure ${exposure:-?} <= 2.5" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.5) }'
refusal="$(ct /usr/sbin/KVbpacSVC -install 2>&1)" && rc=0 || rc=$?
echo "  -install: $refusal"
check "-install refuses beside the package's unit" bash -c "[ $rc -ne 0 ] && grep -q 'installed by a package' <<<'$refusal' &&
  ! nsenter -t $leader -a test -e /etc/systemd/system/$svc.service"

echo "== journal"
ct journalctl -u "$svc" -p 6..6 -o cat --no-pager >"$work/journal-6.txt" 2>/dev/null || true
grep -m3 'READY' "$work/journal-6.txt" | sed 's|^|  priority 6: |'
check "journal: start-up lines with priority 6" grep -q 'READY : listening on TCP port 17002' "$work/journal-6.txt"

echo "== kill -9"
pid="$(main_pid)"
ct kill -9 "$pid"
restarted() { for _ in $(seq 60); do p="$(main_pid)"; [ "$p" != 0 ] && [ "$p" != "$pid" ] && wait_active && return 0; sleep 0.5; done; return 1; }
check "kill -9: systemd starts the service again" restarted

echo "== dropped templates"
# The templates of the printer the service uses: drawings (.svg) where the
# package brings them, else the SDK's .lbx.
ext=lbx
ct sh -c 'ls /usr/share/kvbpac/templates/*.svg' >/dev/null 2>&1 && ext=svg
ct sh -c "cp $base/Templates/Sample.$ext $base/Drop.$ext && cp $base/Templates/Sample.$ext $base/Bad.$ext &&
          mkdir $base/Templates/Bad.$ext"
ct systemctl restart "$svc"
wait_active || true
check "a dropped template is moved into Templates" ct sh -c "test -f $base/Templates/Drop.$ext && test ! -e $base/Drop.$ext"
ct sh -c "echo '<!-- edited -->' >>$base/Templates/Drop.$ext"
ct systemctl restart "$svc"
wait_active || true
check "an edited template stays as edited after restarts" ct grep -q edited "$base/Templates/Drop.$ext"
check "the template beside a folder of its name stays" ct test -f "$base/Bad.$ext"
ct journalctl -u "$svc" -p 3..3 -o cat --no-pager >"$work/journal-3.txt" 2>/dev/null || true
grep -m3 'Template' "$work/journal-3.txt" | sed 's|^|  priority 3: |'
check "journal: the failed move with priority 3" grep -q "Template NOT moved : /var/lib/Koravel/v8/Bad.$ext" "$work/journal-3.txt"
ct sh -c "rm -f $base/Bad.$ext; rmdir $base/Templates/Bad.$ext"

echo "== logrotate"
ct logrotate -f /etc/logrotate.d/kvbpac >"$work/logrotate.log" 2>&1 || cat "$work/logrotate.log"
# The stop appends its lines: to a new file, not to the rotated one. The
# start after it keeps that file as KVbpacSVC.old.log.
ct systemctl restart "$svc"
wait_active || true
logs=/var/log/Koravel
check "logrotate: the log rotated, and the service's next lines went to a new log" ct sh -c \
  "grep -q 'Service Initialisation complete' $logs/KVbpacSVC.log.1 && ! grep -q 'Stopped' $logs/KVbpacSVC.log.1 &&
   grep -q 'Stopped' $logs/KVbpacSVC.old.log && grep -q 'Service Initialisation complete' $logs/KVbpacSVC.log"

echo "== the manager as root moves the port"
# The restarts above count towards systemd's start limit (5 in 10 s).
ct systemctl reset-failed "$svc"
ct sh -c "printf 'svcport 17003\nsave\nquit\n' | KORAVEL_NO_EXTERNAL_IP=1 KVbpacMGR" >"$work/manager.txt" 2>&1 || true
grep -E 'labPrinted|Error' "$work/manager.txt" | sed 's|^|  manager: |' || true
port=17003
check "the manager moved the service to 17003" wait_active ||
  ct journalctl -u "$svc" -n 15 --no-pager | sed 's|^|  journal: |' 
check "17002 no longer answers" sh -c "! nsenter -t $leader -a curl -s --max-time 2 http://127.0.0.1:17002/info"
http 'settingput?p=Colour&v=green' >/dev/null

echo "== an ordinary user's manager"
ct sh -c "useradd --create-home kvuser && printf 'quit\n' | runuser -u kvuser -- env KORAVEL_NO_EXTERNAL_IP=1 HOME=/home/kvuser KVbpacMGR" \
  >"$work/user-manager.txt" 2>&1
check "the root manager logs to /var/log/Koravel, an ordinary user's to its own data folder" ct sh -c \
  "test -f /var/log/Koravel/KVbpacMGR.log && test -f /home/kvuser/.local/share/Koravel/v8/Log/KVbpacMGR.log"

echo "== upgrade"
before="$(main_pid)"
ct dpkg -i /root/kvbpac-up.deb >"$work/upgrade.log" 2>&1 || cat "$work/upgrade.log"
check "upgrade: the new version is installed" test "$(ct dpkg-query -W -f='${Version}' kvbpac)" = "$version+1"
check "upgrade: the service was restarted and answers" bash -c "[ \"\$(nsenter -t $leader -a systemctl show -P MainPID $svc)\" != $before ]"
check "upgrade: the settings are kept" ct sh -c "grep -qi '^Port=17003' $base/Koravel.ini && grep -q '^Colour=green' $base/Koravel.ini"
check "upgrade: still enabled and answering on 17003" bash -c "$(declare -f ct http wait_active); leader=$leader port=$port svc=$svc;
  wait_active && [ \"\$(ct systemctl is-enabled $svc)\" = enabled ]"

echo "== remove, install again"
ct dpkg -r kvbpac >"$work/remove.log" 2>&1 || cat "$work/remove.log"
check "remove: the service stopped and its programs are gone" bash -c \
  "! nsenter -t $leader -a test -e /usr/sbin/KVbpacSVC && [ \"\$(nsenter -t $leader -a systemctl is-active $svc)\" != active ]"
check "remove: the settings stay" ct test -f "$base/Koravel.ini"
ct dpkg -i /root/kvbpac-up.deb >"$work/reinstall.log" 2>&1 || cat "$work/reinstall.log"
check "install again: enabled" test "$(ct systemctl is-enabled "$svc")" = enabled
check "install again: running" wait_active

echo "== purge"
ct dpkg -P kvbpac >"$work/purge.log" 2>&1 || cat "$work/purge.log"
sed 's|^|  |' "$work/purge.log"
left="$(ct sh -c 'ls -d /var/lib/Koravel /var/log/Koravel /usr/sbin/KVbpacSVC /usr/sbin/KVbpacMGR /usr/share/kvbpac \
  /usr/share/doc/kvbpac /usr/lib/systemd/system/KVbpacService.service /lib/systemd/system/KVbpacService.service \
  /etc/systemd/system/multi-user.target.wants/KVbpacService.service /etc/logrotate.d/kvbpac \
  /var/lib/systemd/deb-systemd-helper-enabled/KVbpacService.service \
  /var/lib/systemd/deb-systemd-helper-masked/KVbpacService.service 2>/dev/null' || true)"
[ -z "$left" ] || echo "  left: $left"
check "purge: nothing of the package is left" test -z "$left"
check "purge: dpkg knows nothing of it" bash -c "! nsenter -t $leader -a dpkg-query -W kvbpac"

echo "== end"
cleanup
trap - EXIT
check "the container and its cgroups are gone" bash -c "! kill -0 $nspawn_pid 2>/dev/null && [ ! -e /sys/fs/cgroup/systemd/payload ] && [ ! -e '$root' ]"

((${#failed[@]} == 0)) || printf 'failed: %s\n' "${failed[@]}"
echo "linux-systemd: ${#failed[@]} failed, $passed passed in $((SECONDS - t_start)) s (systemd $(systemd --version 2>/dev/null | head -1 | cut -d' ' -f2) host, Debian 12 container): $(IFS=';'; echo "${checks[*]}")"
[ "${#failed[@]}" -eq 0 ]
