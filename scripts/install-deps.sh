#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent and non-interactive; runs `apt-get update` once, only when something is missing.
#   bash scripts/install-deps.sh          installs what is missing (as root, or through sudo)
#   bash scripts/install-deps.sh --help   prints this and exits (nothing installed)
set -euo pipefail

case "${1:-}" in
  -h | --help | help)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
  "") ;;
  *)
    echo "install-deps: unknown argument '$1' (it takes none)" >&2
    echo "usage: bash scripts/install-deps.sh [--help]" >&2
    exit 2
    ;;
esac

packages=(
  build-essential cmake pkg-config git ccache
  protobuf-compiler libprotobuf-dev
  libzmq3-dev cppzmq-dev
  libwebsocketpp-dev libasio-dev
  nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libcurl4-openssl-dev libssl-dev libzip-dev
  libspdlog-dev libfmt-dev
  libconcurrentqueue-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  libudev-dev libusb-1.0-0-dev libumockdev-dev umockdev
  python3 procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
