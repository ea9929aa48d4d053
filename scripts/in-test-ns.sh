#!/bin/bash
# Runs a command in a private mount namespace whose /run (and so /var/run) and /tmp
# are fresh tmpfs mounts, so that `ip netns add`, bus sockets and pid files made by
# tests never touch the host's own /run or /tmp.
set -eu
if [ "${IN_TEST_NS:-}" = 1 ]; then exec "$@"; fi
export IN_TEST_NS=1
# Propagation is made private inside rather than by unshare, which refuses when / is
# not a mount point of its own (a chroot, for instance).
exec unshare --mount --propagation unchanged -- /bin/bash -c '
	set -e
	mount --make-rprivate / 2>/dev/null || true
	mount -t tmpfs -o mode=755 tmpfs /run
	mkdir -p /run/netns /run/lock
	mount -t tmpfs -o mode=1777 tmpfs /tmp
	exec "$@"' in-test-ns "$@"
