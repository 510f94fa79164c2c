#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and quiet:
# apt-get runs only when something is missing, through sudo when not root,
# and waits for a busy package lock instead of failing.
set -euo pipefail

# Groups: build and tests; the Windows cross build; tools the tests and
# benchmarks drive. Set TOLVANE_SETUP_MINIMAL=1 to skip the Windows and
# benchmark groups.
PKGS=(
  build-essential cmake ninja-build pkgconf git ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libcurl4-openssl-dev libfmt-dev nlohmann-json3-dev libre2-dev
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libsodium-dev
  libsane-dev sane-utils libsystemd-dev systemd
  clang libclang-rt-14-dev
  qpdf poppler-utils unzip libjpeg-turbo-progs python3
  iproute2 procps psmisc curl openssl libx11-dev
  chromium xvfb xauth libwebkit2gtk-4.1-dev imagemagick
)
if [ "${TOLVANE_SETUP_MINIMAL:-0}" != 1 ]; then
  PKGS+=(
    g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 nasm autoconf automake
    libtool unicode-data python3-six dpkg-dev
    libvips-tools nginx wrk
  )
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  apt_opts=(-y -q -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0)
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  $SUDO apt-get "${apt_opts[@]}" update >/dev/null
  $SUDO apt-get "${apt_opts[@]}" install --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node packages for the browser tests (playwright-core drives Debian's chromium).
root="$(cd "$(dirname "$0")/.." && pwd)"
if command -v npm >/dev/null 2>&1 && [ -f "$root/tests/e2e/package.json" ]; then
  if [ ! -d "$root/tests/e2e/node_modules/playwright-core" ]; then
    (cd "$root/tests/e2e" && npm install --no-audit --no-fund --silent >/dev/null)
  fi
fi
