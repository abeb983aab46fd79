#!/usr/bin/env bash
# Builds the Windows installation package in one step: the two programs built
# with MinGW for the version given (default: the file VERSION's), installed
# stripped into a staging folder by the CMake install rules, and the MSI made
# from packaging/windows/KVbpac.wxs with wixl. The programs' version resource,
# their metrics and the package all carry that version.
#   packaging/windows/build-msi.sh [<major.minor.release> [<output.msi>]]
source "$(dirname "$0")/../../scripts/common.sh"

kc_need_windows
kc_need_msi

version="${1:-$(head -1 "$KC_ROOT/VERSION")}"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "version must be major.minor.release: $version" >&2; exit 2; }
out="${2:-$KC_ROOT/build/KVbpac-$version.msi}"

# A build folder of its own, so that a version given here never reaches the
# everyday mingw build; the compiler cache makes it cheap.
build="$KC_ROOT/build/msi"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset mingw -S "$KC_ROOT" -B "$build" -DKC_BUILD_TESTS=OFF >/dev/null
fi
cmake -S "$KC_ROOT" -B "$build" -DKC_VERSION="$version" >/dev/null
cmake --build "$build" -j "$KC_JOBS" --target KVbpacSVC KVbpacMGR >/dev/null
# shellcheck source=/dev/null
source "$build/package.env"

stage="$build/stage"
rm -rf "$stage"
cmake --install "$build" --strip --prefix "$stage" >/dev/null

mkdir -p "$(dirname "$out")"
out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
cd "$KC_ROOT"  # wixl takes the files' paths relative to here
wixl -a x64 -o "$out" \
  -D "Version=$version" -D "Product=$KC_PRODUCT_NAME" -D "Manufacturer=$KC_COMPANY_NAME" \
  -D "Copyright=$KC_COPYRIGHT" -D "Stage=$(realpath --relative-to="$KC_ROOT" "$stage")" -D "Icons=KVbpacMGR/win32/icons" \
  packaging/windows/KVbpac.wxs
echo "$out"
