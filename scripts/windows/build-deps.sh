#!/usr/bin/env bash
# Builds the Windows build's third-party libraries as static libraries from
# Debian's source packages into <cache>/prefix. Each library is rebuilt only
# when its source package or this script changed. Usage: build-deps.sh <cache>
set -euo pipefail
cache="$1"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bash "$here/fetch-sources.sh" "$cache"
src="$cache/src" work="$cache/work" prefix="$cache/prefix"
mkdir -p "$work" "$prefix/lib" "$prefix/include"
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
toolchain="$root/cmake/mingw-w64.cmake"
jobs=$(nproc)
mingw=/usr/$host
script_sum=$(cat "$0" "$toolchain" | sha256sum | cut -c1-16)  # contents only: any clone shares the cache

# built <name> <source dir>: true when the stamp matches (nothing to do).
stamp_of() { echo "$script_sum-$(basename "$2")"; }
built() { [ -f "$prefix/.stamp-$1" ] && [ "$(cat "$prefix/.stamp-$1")" = "$(stamp_of "$1" "$2")" ]; }
mark() { stamp_of "$1" "$2" >"$prefix/.stamp-$1"; }
fresh_copy() { rm -rf "$work/$1"; cp -a "$2" "$work/$1"; }
cmake_lib() {  # cmake_lib <name> <source dir> [cmake args...]
  local name="$1" dir="$2"; shift 2
  cmake -S "$dir" -B "$work/$name-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DTOLVANE_WIN_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$work/$name.log" 2>&1
  cmake --build "$work/$name-build" -j "$jobs" >>"$work/$name.log" 2>&1
  cmake --install "$work/$name-build" >>"$work/$name.log" 2>&1
}
step() { echo "windows deps: $1"; }

d=$(ls -d "$src"/libjpeg-turbo-* | head -n1)
if ! built jpeg "$d"; then
  step "libjpeg-turbo"
  cmake_lib jpeg "$d" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DCMAKE_ASM_NASM_COMPILER=nasm
  mark jpeg "$d"
fi

d=$(ls -d "$src"/libpng1.6-* | head -n1)
if ! built png "$d"; then
  step "libpng"
  cmake_lib png "$d" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY="$mingw/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw/include"
  mark png "$d"
fi

d=$(ls -d "$src"/fmtlib-* | head -n1)
if ! built fmt "$d"; then
  step "fmt"
  cmake_lib fmt "$d" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
  mark fmt "$d"
fi

d=$(ls -d "$src"/libsodium-* | head -n1)
if ! built sodium "$d"; then
  step "libsodium"
  fresh_copy sodium "$d"
  # autogen.sh would download; the autotools regenerate the build files.
  (cd "$work/sodium" && autoreconf -fi && ./configure --host=$host --prefix="$prefix" --disable-shared \
    --enable-static --disable-tests && make -j "$jobs" && make install) >"$work/sodium.log" 2>&1
  mark sodium "$d"
fi

d=$(ls -d "$src"/curl-* | head -n1)
if ! built curl "$d"; then
  step "curl (Schannel)"
  fresh_copy curl "$d"
  # Debian's last two patches rename the library for its NSS and GnuTLS
  # flavours; the Windows build is the plain one.
  (cd "$work/curl" && for p in $(tac debian/patches/series | grep -v '^#' | head -n2); do
     patch -R -p1 -s <"debian/patches/$p"; done)
  (cd "$work/curl" && autoreconf -fi && ./configure --host=$host --prefix="$prefix" --disable-shared \
    --enable-static --with-schannel --without-openssl --without-gnutls --without-libpsl --without-brotli \
    --without-zstd --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2 --disable-ldap \
    --disable-ldaps --disable-manual --disable-docs --with-zlib="$mingw" && make -j "$jobs" -C lib &&
    make -C lib install && make -C include install && make install-pkgconfigDATA) >"$work/curl.log" 2>&1
  mark curl "$d"
fi

d=$(ls -d "$src"/re2-* | head -n1)
if ! built re2 "$d"; then
  step "re2"
  fresh_copy re2 "$d"
  # The Debian source lacks the generated tables; the upstream scripts make
  # them from the host's Unicode data instead of downloading it.
  (cd "$work/re2/re2" &&
    sed -i 's|_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' unicode.py &&
    perl make_perl_groups.pl >perl_groups.cc &&
    python3 make_unicode_casefold.py >unicode_casefold.cc &&
    python3 make_unicode_groups.py >unicode_groups.cc) >"$work/re2-gen.log" 2>&1
  cmake_lib re2 "$work/re2" -DRE2_BUILD_TESTING=OFF
  mark re2 "$d"
fi

if ! built gtest /usr/src/googletest; then
  step "googletest"
  cmake_lib gtest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  mark gtest /usr/src/googletest
fi

# Header-only libraries from the host, through a folder of symlinks so that
# no host system header is ever on the include path.
mkdir -p "$prefix/host-include"
ln -sfn /usr/include/boost "$prefix/host-include/boost"
ln -sfn /usr/include/nlohmann "$prefix/host-include/nlohmann"
echo "windows deps: ready in $prefix"
