#!/bin/bash
# make demo: a small virtual LAN in network namespaces (a DHCP server naming some
# clients, clients joining and leaving), the bus daemon and lanclientd; prints the
# client_mgmt "get" reply after every change. Ctrl-C stops it and cleans up; without
# a terminal it ends by itself after a few rounds. Needs root.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
if [ ! -x "$build/bin/lanclientd" ]; then
	echo "demo: $build/bin/lanclientd is missing: run make build" >&2
	exit 1
fi
exec "$top/scripts/in-test-ns.sh" /usr/bin/python3 "$top/tests/system/lanclientd/demo_lan.py" "$build"
