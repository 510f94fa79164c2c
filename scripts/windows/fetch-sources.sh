#!/usr/bin/env bash
# Fetches the Debian source packages of the third-party libraries for the
# Windows build through a private apt configuration (the system's sources
# are not touched) and unpacks them with dpkg-source, which applies
# Debian's patches. Usage: fetch-sources.sh <cache dir>
set -euo pipefail
cache="$1"
apt_dir="$cache/apt"
src_dir="$cache/src"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_dir"
key=/usr/share/keyrings/debian-archive-keyring.gpg
# Security updates first; when the mirror lacks a listed security upload,
# the bookworm release's source is taken instead.
printf 'deb-src [signed-by=%s] http://deb.debian.org/debian bookworm main\n' "$key" > "$apt_dir/main.list"
printf 'deb-src [signed-by=%s] http://deb.debian.org/debian-security bookworm-security main\n' "$key" > "$apt_dir/security.list"
apt_for() {
  local list="$1"; shift
  apt-get -q -o "Dir::Etc::SourceList=$apt_dir/$list.list" -o "Dir::Etc::SourceParts=$apt_dir/none" \
    -o "Dir::State::Lists=$apt_dir/lists-$list" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1" \
    -o "APT::Sandbox::User=root" "$@"
}
for list in main security; do
  if [ ! -f "$apt_dir/updated-$list" ]; then
    mkdir -p "$apt_dir/lists-$list/partial"
    apt_for "$list" update >/dev/null
    touch "$apt_dir/updated-$list"
  fi
done
cd "$src_dir"
for pkg in libjpeg-turbo libpng1.6 libsodium curl re2 fmtlib; do
  if ! ls "$pkg"_*.dsc >/dev/null 2>&1; then
    apt_for security source --download-only "$pkg" >/dev/null 2>&1 ||
      apt_for main source --download-only "$pkg" >/dev/null
  fi
done
# Newest upload of each source first; apt has already checked the archive's
# signatures, so dpkg-source's note about uploader keys is dropped.
for dsc in $(ls *.dsc | sort -r -V); do
  dir=$(sed -n 's/^Source: //p' "$dsc")
  ver=$(sed -n 's/^Version: //p' "$dsc" | sed 's/^[0-9]*://; s/-[^-]*$//')
  [ -d "$dir-$ver" ] || dpkg-source -q -x "$dsc" "$dir-$ver" >/dev/null 2>&1
done
