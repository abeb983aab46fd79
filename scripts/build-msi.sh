#!/usr/bin/env bash
# Builds the Windows installation package in one step: the mingw build, its
# programs stripped into build/mingw/package (the unstripped ones stay in
# build/mingw/bin for debugging), and the MSI made from installer/KVbpac.wxs
# with wixl. The version is the programs' (their version resource) unless
# given.
#   scripts/build-msi.sh [<major.minor.build> [<output.msi>]]
source "$(dirname "$0")/common.sh"

kc_need_windows
kc_need_msi
kc_build mingw >/dev/null

mingw="$KC_ROOT/build/mingw"
# shellcheck source=/dev/null
source "$mingw/package.env"
version="${1:-${KC_FILE_VERSION%.*}}"  # an MSI version has three numbers
out="${2:-$KC_ROOT/build/KVbpac-$version.msi}"

stage="$mingw/package"
rm -rf "$stage"
mkdir -p "$stage"
cp "$mingw/bin/KVbpacSVC.exe" "$mingw/bin/KVbpacMGR.exe" "$KC_ROOT/bpacsim/Sample.lbx" "$stage/"
x86_64-w64-mingw32-strip --strip-all "$stage/KVbpacSVC.exe" "$stage/KVbpacMGR.exe"

mkdir -p "$(dirname "$out")"
out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
cd "$KC_ROOT"  # wixl takes the files' paths relative to here
wixl -a x64 -o "$out" \
  -D "Version=$version" -D "Product=$KC_PRODUCT_NAME" -D "Manufacturer=$KC_COMPANY_NAME" \
  -D "Copyright=$KC_COPYRIGHT" -D "Stage=build/mingw/package" -D "Icons=KVbpacMGR/win32/icons" \
  installer/KVbpac.wxs
echo "$out"
