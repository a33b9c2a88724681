#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that the files land where the README says.
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/zelk-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install_rules: $*" >&2; exit 1; }
[ -x "$prefix/bin/zelk-broker-server" ] || fail "binary missing"
[ -x "$prefix/bin/zelk-mcp" ] || fail "zelk-mcp missing"
"$prefix/bin/zelk-mcp" --version | grep -qx 'zelk-mcp [0-9]*\.[0-9]*\.[0-9]*' || fail "zelk-mcp --version"
unit="$prefix/lib/systemd/user/zelk-broker.service"
[ -f "$unit" ] || fail "unit missing"
grep -qx "ExecStart=$prefix/bin/zelk-broker-server" "$unit" || fail "ExecStart does not name the installed binary"
grep -qx 'EnvironmentFile=%h/.config/zelk/broker.env' "$unit" || fail "EnvironmentFile line"
grep -qx 'Restart=on-failure' "$unit" || fail "Restart line"
[ -f "$prefix/share/doc/zelk_broker/README.md" ] || fail "README missing"
echo "install_rules: ok"
