# Sourced by ./run, ./test and ./bench: installs what a fresh Debian machine
# lacks, then configures and builds into $TQ84_BUILD (default build/).

TQ84_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TQ84_BUILD=${TQ84_BUILD:-$TQ84_ROOT/build}

TQ84_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-serialport-dev qt6-charts-dev qt6-svg-dev
  qt6-tools-dev qt6-l10n-tools qt6-translations-l10n
  libmodbus-dev libfontconfig-dev
  prometheus-cpp-dev libcivetweb-dev libmosquitto-dev libyaml-dev libssl-dev libcrypt-dev
  libtomlplusplus-dev
  mosquitto prometheus prometheus-node-exporter openssl
  fonts-noto-cjk
  clang libclang-rt-dev lld
  libbenchmark-dev
  mbpoll python3-pymodbus systemd
  help2man dpkg-dev lintian desktop-file-utils appstream
)

tq84_install() {
  local missing=()
  local p
  for p in "${TQ84_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "error: these Debian packages are missing and neither root nor sudo is available:" >&2
      echo "  ${missing[*]}" >&2
      echo "Install them (apt-get install ...) and run this again." >&2
      exit 1
    fi
  fi
  "${sudo[@]}" apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" || {
    echo "error: apt-get could not install: ${missing[*]}" >&2
    exit 1
  }
}

tq84_build() {
  local dir=${1:-$TQ84_BUILD}
  shift || true
  cmake -S "$TQ84_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null || exit 1
  cmake --build "$dir" -j "${TQ84_JOBS:-$(nproc)}" || exit 1
}
