#!/usr/bin/env bash
# Builds the Debian package of the Linux programs:
#   packaging/build-deb.sh [output folder]      (default: build/)
# It holds KVbpacSVC, KVbpacMGR and the sample template in /usr/lib/kvbpac,
# the systemd unit KVbpacService.service (the text KVbpacSVC -install writes),
# and the maintainer scripts of packaging/debian/. Prints the package's path.
source "$(dirname "$0")/../scripts/common.sh"

PKG=kvbpac
out="${1:-$KC_ROOT/build}"
kc_need_linux
kc_need_package
if [ ! -f "$KC_ROOT/build/linux/CMakeCache.txt" ]; then
  cmake --preset linux -S "$KC_ROOT" >/dev/null
fi
cmake --build "$KC_ROOT/build/linux" -j "$KC_JOBS" --target KVbpacSVC KVbpacMGR >/dev/null

# The version of the programs' version resource: major.minor.release.
major_minor="$(sed -nE 's/^CMAKE_PROJECT_VERSION:[A-Z]+=([0-9]+\.[0-9]+).*/\1/p' "$KC_ROOT/build/linux/CMakeCache.txt")"
release="$(sed -nE 's/^set\(KC_FILE_VERSION "[^"]*\}\.([0-9]+)\.[0-9]+"\)/\1/p' "$KC_ROOT/cmake/KcVersion.cmake")"
version="$major_minor.${release:-0}"
arch="$(dpkg --print-architecture)"

work="$KC_ROOT/build/deb"
stage="$work/$PKG"
rm -rf "$work"
mkdir -p "$stage/DEBIAN" "$stage/usr/lib/$PKG" "$stage/usr/sbin" "$stage/lib/systemd/system" \
  "$stage/usr/share/doc/$PKG" "$stage/usr/share/man/man8"

bin="$KC_ROOT/build/linux/bin"
for prog in KVbpacSVC KVbpacMGR; do
  install -m 0755 "$bin/$prog" "$stage/usr/lib/$PKG/$prog"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/lib/$PKG/$prog"
done
install -m 0644 "$KC_ROOT/bpacsim/Sample.lbx" "$stage/usr/lib/$PKG/Sample.lbx"
ln -s "../lib/$PKG/KVbpacMGR" "$stage/usr/sbin/KVbpacMGR"

# The unit, written by the program itself as -install writes it, then moved
# from the staging folder to where the package puts the program. The run
# creates the service module once: its data go to a scratch folder, and its
# UDP channel takes any free port.
scratch="$work/scratch"
mkdir -p "$scratch/data/Koravel/v8"
printf '[KVbpacSVC]\nPort=0\n' >"$scratch/data/Koravel/v8/Koravel.ini"
XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" KORAVEL_NO_EXTERNAL_IP=1 \
  KVBPAC_SYSTEMD_DIR="$scratch/units" "$stage/usr/lib/$PKG/KVbpacSVC" -install -silent
sed "s|$stage/|/|g" "$scratch/units/KVbpacService.service" >"$stage/lib/systemd/system/KVbpacService.service"
chmod 0644 "$stage/lib/systemd/system/KVbpacService.service"
rm -rf "$scratch"

install -m 0644 "$KC_ROOT/packaging/debian/copyright" "$stage/usr/share/doc/$PKG/copyright"
gzip -9n <"$KC_ROOT/packaging/debian/KVbpacMGR.8" >"$stage/usr/share/man/man8/KVbpacMGR.8.gz"
chmod 0644 "$stage/usr/share/man/man8/KVbpacMGR.8.gz"
{
  echo "$PKG ($version) stable; urgency=medium"
  echo
  echo "  * Release $version of the Koravel label print service for Linux."
  echo
  echo " -- Koravel Labelling Systems <support@koravel.invalid>  $(date -R -d "@$(git -C "$KC_ROOT" log -1 --format=%ct 2>/dev/null || date +%s)")"
} | gzip -9n >"$stage/usr/share/doc/$PKG/changelog.gz"
chmod 0644 "$stage/usr/share/doc/$PKG/changelog.gz"

for script in postinst prerm postrm; do
  install -m 0755 "$KC_ROOT/packaging/debian/$script" "$stage/DEBIAN/$script"
done

# Shared-library dependencies as dpkg-shlibdeps finds them.
mkdir -p "$work/shlibs/debian"
touch "$work/shlibs/debian/control"
depends="$(cd "$work/shlibs" && dpkg-shlibdeps -O "$stage/usr/lib/$PKG/KVbpacSVC" "$stage/usr/lib/$PKG/KVbpacMGR" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
rm -rf "$work/shlibs"

cat >"$stage/DEBIAN/control" <<CONTROL
Package: $PKG
Version: $version
Architecture: $arch
Maintainer: Koravel Labelling Systems <support@koravel.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends, adduser
Section: misc
Priority: optional
Description: Koravel label print service and its manager
 KVbpacSVC makes a label printer available over plain HTTP (port 17002):
 clients name a label template and give its text lines. It announces itself
 to the Koravel server every 30 seconds. KVbpacMGR is the administrator's
 console that saves the service's settings and restarts it.
 .
 On Linux the printer is the simulated printer SDK. The service runs as the
 systemd unit KVbpacService, as user kvbpac, with its settings and log in
 /var/lib/Koravel.
CONTROL

(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"

mkdir -p "$out"
deb="$out/${PKG}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
