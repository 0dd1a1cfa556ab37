#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing mxbridge needs.
# --windows also installs what the Windows x64 cross build needs (mingw-w64, wine, and what
# scripts/windows/deps.sh uses to build the libraries from Debian's source packages).
# Idempotent; run as root.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev curl
  libcpp-httplib-dev libboost-dev nlohmann-json3-dev libsimdjson-dev libutf8proc-dev libstb-dev
  libc-ares-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev libsignal-protocol-c-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3-yaml python3-jsonschema
)
for arg in "$@"; do
  case $arg in
    --windows)
      packages+=(
        g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine libz-mingw-w64-dev
        dpkg-dev debian-archive-keyring perl make util-linux tcl8.6
      )
      ;;
    *)
      echo "usage: $0 [--windows]" >&2
      exit 2
      ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
