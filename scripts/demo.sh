#!/bin/bash
# make demo: a small virtual LAN in network namespaces (a DHCP server naming some
# clients, clients joining and leaving), the bus daemon and lanclientd; prints the
# client_mgmt "get" reply after every change. Ctrl-C stops it and cleans up; without
# a terminal it ends by itself after a few rounds. With --keep (make demo-keep) the
# clients join and the LAN then stays as it is until Ctrl-C. make demo-shell enters
# a running demo. Needs root.
#   demo.sh [--keep] [BUILD_DIR]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
keep=""
if [ "${1:-}" = --keep ]; then keep=--keep; shift; fi
build=$(cd "${1:-$top/build}" && pwd)
if [ ! -x "$build/bin/lanclientd" ]; then
	echo "demo: $build/bin/lanclientd is missing: run make build" >&2
	exit 1
fi
exec "$top/scripts/in-test-ns.sh" /usr/bin/python3 "$top/tests/system/lanclientd/demo_lan.py" $keep "$build"
