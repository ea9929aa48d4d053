#!/bin/bash
# make demo-shell: a shell in the namespaces of a running `make demo` (or
# `make demo-keep`): the router's network namespace and its private /etc, /tmp
# and /var/run, with a `ubus` that reaches the demo's bus daemon. Needs root.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
env_file=$build/tmp/demo-shell/env
if [ ! -f "$env_file" ]; then
	echo "demo-shell: no demo is running (start one with make demo or make demo-keep)" >&2
	exit 1
fi
DEMO_PID=""
DEMO_PATH=""
# shellcheck disable=SC1090
. "$env_file"
if [ -z "$DEMO_PID" ] || ! kill -0 "$DEMO_PID" 2>/dev/null; then
	echo "demo-shell: the demo has ended" >&2
	exit 1
fi
cat <<MSG
demo shell: the router's namespace of the demo; exit leaves it, the demo goes on.
  ubus call client_mgmt clients           the clients, as JSON
  ubus call client_mgmt history           the device history
  ubus listen 'client_mgmt.*'             joins, leaves, renames as they happen
  uci show history_list                   the history file
  demo-client list | leave NAME | back NAME
MSG
exec nsenter -t "$DEMO_PID" -m -n -- env PATH="$DEMO_PATH:$PATH" PS1='demo# ' HOME=/tmp /bin/sh
