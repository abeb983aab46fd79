# Shared by run.sh and test.sh: install what is missing, then configure and build.
set -euo pipefail

KC_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KC_JOBS="$(nproc 2>/dev/null || echo 2)"
# ccache: paths below the checkout are hashed relative to it, so clones share hits.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$KC_ROOT}"

# kc_need <package>...: installs, quietly, only the packages that are missing.
kc_need() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ -z "${KC_APT_UPDATED:-}" ]; then
    $sudo apt-get update -qq >/dev/null
    KC_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

kc_need_linux() {
  kc_need cmake make g++ ccache libboost-dev libgtest-dev libgmock-dev googletest libpugixml-dev curl \
    python3-prometheus-client pkg-config libcups2-dev librsvg2-dev libcairo2-dev libxml2-dev fonts-dejavu-core
}

# Printing on Linux end to end (scripts/e2e/linux-ipp.sh) and its benchmark:
# a label printer application, a CUPS scheduler, ipptool, OCR.
kc_need_ipp() {
  kc_need lprint cups cups-ipp-utils cups-client tesseract-ocr tesseract-ocr-eng tesseract-ocr-deu python3 \
    iproute2 util-linux
}

# The Debian package and its suites (packaging/debian/build-deb.sh, scripts/e2e/linux-*.sh).
kc_need_package() {
  kc_need dpkg-dev debhelper binutils xz-utils lintian systemd adduser python3 util-linux iproute2 curl \
    debootstrap systemd-container zstd
}

# Web pages against the service (scripts/e2e/linux-browser.sh): Debian's browser, and
# node with npm for its driver (kept when already there, as node's own packages may be).
kc_need_browser() {
  kc_need chromium iproute2 util-linux curl
  command -v node >/dev/null || kc_need nodejs
  command -v npm >/dev/null || kc_need npm
}

kc_need_windows() {
  kc_need g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 wine wine64 xvfb xauth xdotool x11-utils fonts-wine \
    imagemagick
}

# The Windows installation package (packaging/windows/build-msi.sh) and its Wine suite.
kc_need_msi() {
  kc_need wixl msitools python3
}

# kc_free_display <first> <last>: prints ":N" for the first X display number in
# that range that nobody uses; fails when there is none.
kc_free_display() {
  local n
  for n in $(seq "$1" "$2"); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then echo ":$n"; return 0; fi
  done
  echo "no free X display" >&2
  return 1
}

# kc_build <preset>: configure once, then build incrementally.
kc_build() {
  local preset="$1"
  if [ ! -f "$KC_ROOT/build/$preset/CMakeCache.txt" ]; then
    cmake --preset "$preset" -S "$KC_ROOT" >/dev/null
  fi
  cmake --build "$KC_ROOT/build/$preset" -j "$KC_JOBS"
}
