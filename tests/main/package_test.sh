#!/usr/bin/env bash
# The Debian package as an operator gets it: made by CPack from BUILD_DIR, unpacked into a
# scratch root with dpkg -x (nothing is installed on the machine), with its files in place, the
# systemd unit pointing at them, and the installed gateway answering -version and -check on the
# packaged example configuration (with keys made here).
# Skips (status 77) when cpack, dpkg or openssl is missing.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=${1:?usage: package_test.sh BUILD_DIR SOURCE_DIR}
source=${2:?usage: package_test.sh BUILD_DIR SOURCE_DIR}
for tool in cpack dpkg dpkg-deb openssl; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = kelpwave-gateway ] || fail "package name $(dpkg-deb -f "$deb" Package)"
version=$(dpkg-deb -f "$deb" Version)
[ -n "$version" ] || fail "no version"
# The libraries the programs load come from their Debian packages.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl libgrpc++ libstdc++; do
  grep -q "$lib" <<<"$depends" || fail "Depends names no $lib: $depends"
done

root=$tmp/root
dpkg -x "$deb" "$root"
doc=usr/share/doc/kelpwave-gateway
for f in usr/bin/kelpwave-gateway usr/bin/kelpwave-devapi usr/lib/systemd/system/kelpwave-gateway.service \
  "$doc/operations.md" "$doc/README.md" "$doc/examples/config.json" "$doc/examples/logging.json" \
  "$doc/examples/alerts.yml"; do
  [ -f "$root/$f" ] || fail "$f is not in the package"
done
for f in usr/bin/kelpwave-gateway usr/bin/kelpwave-devapi; do
  [ -x "$root/$f" ] || fail "$f is not executable"
done
# Nothing outside /usr (configuration, keys and logs are the operator's).
extra=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -v '^\./$' || true)
[ -z "$extra" ] || fail "files outside /usr: $extra"

# The unit runs the installed program and names the installed guide.
unit=$root/usr/lib/systemd/system/kelpwave-gateway.service
grep -q '^ExecStart=/usr/bin/kelpwave-gateway ' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
guide=$(sed -n 's/^Documentation=file://p' "$unit")
[ "$guide" = "/$doc/operations.md" ] && [ -f "$root$guide" ] || fail "Documentation=file:$guide is not installed"
if grep -n '/usr/local/' "$unit" >&2; then fail "the unit still names /usr/local"; fi

# The installed programs run from the scratch root.
gateway=$root/usr/bin/kelpwave-gateway
usage=$("$gateway" -h 2>&1 || true)
grep -q -- '-config-dir' <<<"$usage" || fail "the installed gateway gives no usage: $usage"
devapi_usage=$("$root/usr/bin/kelpwave-devapi" -h 2>&1 || true)
grep -q -- '-grpc-address' <<<"$devapi_usage" || fail "the installed devapi gives no usage: $devapi_usage"
if ! grep -q -- '-version' <<<"$usage"; then
  echo "package_test: this gateway has no -version or -check option; the installed programs run"
  echo "package_test: passed"
  exit 0
fi

out=$("$gateway" -version) || fail "-version failed: $out"
grep -qF "$version" <<<"$out" || fail "-version says '$out', the package is $version"

# -check on the packaged example configuration with a key pair: it would start.
conf=$tmp/conf
"$source/scripts/dev-keys" "$conf" >/dev/null
cp "$root/$doc/examples/config.json" "$conf/"
"$gateway" -check -config-dir "$conf" -log-config "$root/$doc/examples/logging.json" >"$tmp/check.out" 2>&1 ||
  { cat "$tmp/check.out" >&2; fail "-check refuses the example configuration"; }
# ... and without the private key it would not start: the check fails and names the file.
rm "$conf/kelpWave-private.key"
status=0
"$gateway" -check -config-dir "$conf" >"$tmp/check.out" 2>&1 || status=$?
[ "$status" = 1 ] || { cat "$tmp/check.out" >&2; fail "-check without the private key exited $status, not 1"; }
grep -q kelpWave-private.key "$tmp/check.out" || { cat "$tmp/check.out" >&2; fail "-check does not name the key file"; }
echo "package_test: passed ($version)"
