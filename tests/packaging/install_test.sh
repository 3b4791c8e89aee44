#!/bin/sh
# Installs the build tree into a temporary prefix, builds the tiny host
# against it with pkg-config and with CMake and runs both, runs the
# installed qvfrp, checks its service unit (systemd-analyze verify where
# the tool is) and example configuration, and builds the .deb and reads
# its metadata.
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

# The service: its unit names the installed qvfrp, the example file is
# accepted and readable by owner and group only, and a second install keeps
# an edited file.
unit=$prefix/lib/systemd/system/qvfrp.service
[ -f "$unit" ] || fail "qvfrp.service not installed"
grep -qx "ExecStart=$prefix/bin/qvfrp run /etc/qvfrp/qvfrp.json --admin unix:/run/qvfrp/admin.sock" "$unit" ||
  fail "qvfrp.service: ExecStart: $(grep ExecStart "$unit")"
for line in "ExecReload=$prefix/bin/qvfrp reload --admin unix:/run/qvfrp/admin.sock" Restart=on-failure \
            User=qvfrp RuntimeDirectory=qvfrp ConfigurationDirectory=qvfrp ProtectSystem=strict ProtectHome=yes \
            PrivateTmp=yes NoNewPrivileges=yes "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
            CapabilityBoundingSet= WantedBy=multi-user.target; do
  grep -qx "$line" "$unit" || fail "qvfrp.service lacks $line"
done
if command -v systemd-analyze >/dev/null 2>&1; then
  said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $said"
  [ -z "$said" ] || fail "systemd-analyze verify: $said"
else
  echo "systemd-analyze not found: the unit is not verified"
fi
grep -q '^u qvfrp ' "$prefix/lib/sysusers.d/qvfrp.conf" || fail "sysusers.d/qvfrp.conf makes no user qvfrp"
example=$prefix/etc/qvfrp/qvfrp.json
[ "$(stat -c %a "$example")" = 640 ] || fail "qvfrp.json has mode $(stat -c %a "$example")"
"$prefix/bin/qvfrp" check "$example" >/dev/null || fail "the example qvfrp.json is refused"
echo '{"server_addr": "edited.example.org", "local_port": 22}' >"$example"
cmake --install "$build" --prefix "$prefix" >/dev/null
grep -q edited.example.org "$example" || fail "a second install overwrote the edited qvfrp.json"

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
# Every library the installed one and qvfrp need comes from a package it
# depends on (qvfrp's own library aside).
for so in $(readelf -d "$libdir/$soname" "$prefix/bin/qvfrp" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p' | sort -u); do
  [ "$so" = "$soname" ] && continue
  pkg=$(dpkg -S "*/$so" 2>/dev/null | head -n1 | sed 's/[:,].*//')
  [ -n "$pkg" ] || fail "no package holds $so"
  echo "$depends" | grep -q "$pkg" || fail "Depends lacks $pkg for $so: $depends"
done
contents=$(dpkg-deb -c "$deb")
for f in bin/qvfrp include/quenvale_frp.h libquenvale-frp.so.0 pkgconfig/quenvale-frp.pc \
         cmake/quenvale-frp/quenvale-frp-config.cmake lib/systemd/system/qvfrp.service lib/sysusers.d/qvfrp.conf; do
  echo "$contents" | grep -q "/usr/.*$f" || fail "package lacks $f"
done
# The example configuration in /etc, readable by owner and group only, is
# a conffile (kept on upgrade); the unit runs /usr/bin/qvfrp; the scripts
# that make the user are there and parse.
echo "$contents" | grep -q -- '-rw-r----- .* \./etc/qvfrp/qvfrp\.json$' || fail "package lacks /etc/qvfrp/qvfrp.json (0640)"
dpkg-deb -e "$deb" "$tmp/control"
grep -qx /etc/qvfrp/qvfrp.json "$tmp/control/conffiles" || fail "qvfrp.json is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "package lacks $script"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/qvfrp.service |
  grep -qx 'ExecStart=/usr/bin/qvfrp run /etc/qvfrp/qvfrp.json --admin unix:/run/qvfrp/admin.sock' ||
  fail "the packaged unit does not run /usr/bin/qvfrp"
echo "packaging ok: $(basename "$deb")"
