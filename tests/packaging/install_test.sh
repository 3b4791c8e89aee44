#!/bin/sh
# Installs the build tree into a temporary prefix, builds the tiny host
# against it with pkg-config and with CMake and runs both, runs the
# installed qvfrp, and builds the .deb and reads its metadata.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libquenvale-frp.so' | head -n1)")
[ -n "$libdir" ] || fail "no libquenvale-frp.so installed"
soname=$(readelf -d "$libdir/libquenvale-frp.so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
[ -n "$soname" ] && [ -e "$libdir/$soname" ] || fail "SONAME link $soname missing"
[ -L "$libdir/libquenvale-frp.so" ] || fail "libquenvale-frp.so is not a link"
for h in quenvale_frp.h qv_frp.h qvutil.h qv_config.h; do
  [ -f "$prefix/include/$h" ] || fail "header $h missing"
done
"$prefix/bin/qvfrp" --version | grep -qx 'qvfrp 0.68.1' || fail "installed qvfrp does not run"

# pkg-config, from the installed .pc file alone.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c11 -Wall -Werror "$here/host.c" $(pkg-config --cflags --libs quenvale-frp) \
   -Wl,-rpath,"$(pkg-config --variable=libdir quenvale-frp)" -o "$tmp/host_pc"
"$tmp/host_pc" 2>/dev/null | grep -qx 'host ok 0.68.1' || fail "pkg-config host"

# CMake's find_package.
cmake -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
"$tmp/consumer/host_cmake" 2>/dev/null | grep -qx 'host ok 0.68.1' || fail "CMake host"

# The Debian package and what it says it needs.
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >/dev/null)
deb=$(find "$tmp/deb" -maxdepth 1 -name '*.deb' | head -n1)
[ -n "$deb" ] || fail "cpack made no .deb"
depends=$(dpkg-deb -f "$deb" Depends)
# The package needs the TLS back end it was built with, and not the other.
backend=$(sed -n 's/^QV_TLS:STRING=//p' "$build/CMakeCache.txt")
case "$backend" in
  openssl) need="libssl3"; other="libmbedtls14 libmbedx509-1 libmbedcrypto7" ;;
  mbedtls) need="libmbedtls14 libmbedx509-1 libmbedcrypto7"; other="libssl3" ;;
  *) fail "unknown TLS back end '$backend'" ;;
esac
for d in libc6 libstdc++6 $need; do
  echo "$depends" | grep -q "$d" || fail "Depends lacks $d: $depends"
done
for d in $other; do
  if echo "$depends" | grep -q "$d"; then fail "Depends names $d of the other back end: $depends"; fi
done
# pkg-config names the back end for static users.
pkg-config --print-requires-private quenvale-frp | grep -q libssl && pc=openssl || pc=mbedtls
[ "$pc" = "$backend" ] || fail "pkg-config file is for $pc, the build for $backend"
# Every library the installed one needs comes from a package it depends on.
for so in $(readelf -d "$libdir/$soname" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p'); do
  pkg=$(dpkg -S "*/$so" 2>/dev/null | head -n1 | sed 's/[:,].*//')
  [ -n "$pkg" ] || fail "no package holds $so"
  echo "$depends" | grep -q "$pkg" || fail "Depends lacks $pkg for $so: $depends"
done
contents=$(dpkg-deb -c "$deb")
for f in bin/qvfrp include/quenvale_frp.h libquenvale-frp.so.0 pkgconfig/quenvale-frp.pc \
         cmake/quenvale-frp/quenvale-frp-config.cmake; do
  echo "$contents" | grep -q "/usr/.*$f" || fail "package lacks $f"
done
echo "packaging ok: $(basename "$deb")"
