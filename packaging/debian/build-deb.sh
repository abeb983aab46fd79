#!/usr/bin/env bash
# Builds the Debian package with Debian's own tools (dpkg-buildpackage, debhelper):
#   packaging/debian/build-deb.sh [output folder]      (default: build/)
# The source tree is this checkout with packaging/debian as its debian/ folder;
# the version is the file VERSION's. Prints the package's path.
source "$(dirname "$0")/../../scripts/common.sh"

out="${1:-$KC_ROOT/build}"
kc_need_linux
kc_need_package

version="$(head -1 "$KC_ROOT/VERSION")"
arch="$(dpkg --print-architecture)"
work="$KC_ROOT/build/deb"
src="$work/kvbpac-$version"
rm -rf "$work"
mkdir -p "$src"
# The sources as links (nothing is copied), the debian/ folder as a copy
# (debhelper writes into it).
for item in "$KC_ROOT"/*; do
  case "$(basename "$item")" in build | packaging) continue ;; esac
  # Files the package installs (the README) must be files, not links.
  if [ -d "$item" ]; then ln -s "$item" "$src/"; else cp "$item" "$src/"; fi
done
mkdir -p "$src/packaging"
ln -s "$KC_ROOT/packaging/debian" "$src/packaging/debian"
cp -r "$KC_ROOT/packaging/debian" "$src/debian"
rm -f "$src/debian/"*.in "$src/debian/"*.8 "$src/debian/build-deb.sh"
{
  echo "kvbpac ($version) stable; urgency=medium"
  echo
  echo "  * Release $version of the Koravel label print service for Linux."
  echo
  echo " -- Koravel Labelling Systems <support@koravel.invalid>  $(date -R -d "@$(git -C "$KC_ROOT" log -1 --format=%ct 2>/dev/null || date +%s)")"
} >"$src/debian/changelog"

# debhelper gives the build a home folder of its own: keep using the
# machine's compiler cache.
CCACHE_DIR="$(ccache -k cache_dir 2>/dev/null || echo "$HOME/.cache/ccache")"
export CCACHE_DIR CCACHE_BASEDIR="$src"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$KC_JOBS noddebs" dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) || {
  tail -40 "$work/build.log" >&2
  exit 1
}
deb="$work/kvbpac_${version}_${arch}.deb"
mkdir -p "$out"
[ "$(cd "$out" && pwd)" = "$work" ] || cp "$deb" "$out/"
echo "$(cd "$out" && pwd)/$(basename "$deb")"
