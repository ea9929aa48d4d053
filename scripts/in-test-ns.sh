#!/bin/bash
# Runs a command in a private mount namespace whose /run (and so /var/run) and /tmp
# are fresh tmpfs mounts, so that `ip netns add`, bus sockets and pid files made by
# tests never touch the host's own /run or /tmp.
set -eu
if [ "${IN_TEST_NS:-}" = 1 ]; then exec "$@"; fi
export IN_TEST_NS=1
exec unshare --mount --propagation private -- /bin/bash -c '
	set -e
	mount -t tmpfs -o mode=755 tmpfs /run
	mkdir -p /run/netns /run/lock
	mount -t tmpfs -o mode=1777 tmpfs /tmp
	exec "$@"' in-test-ns "$@"
