#!/bin/bash
# Runs a command in a private mount namespace whose /run (and so /var/run) and /tmp
# are fresh tmpfs mounts, so that `ip netns add`, bus sockets and pid files made by
# tests never touch the host's own /run or /tmp.
#   in-test-ns.sh --check   only checks that the checkout and build tree can be
#                           reached from such a namespace (make test runs it first)
#
# A checkout or build tree under /tmp cannot be: the fresh /tmp hides it, and so do
# the private /tmp of the test rigs and the VM guest's own. Such a run is refused
# before anything is built or started.
set -eu
check_paths() {
	local p
	for p in "$(cd "$(dirname "$0")/.." && pwd -P)" ${BUILD_DIR:+"$BUILD_DIR"}; do
		case $(readlink -m "$p") in
		/tmp | /tmp/*)
			echo "in-test-ns: $p lies under /tmp, which the tests replace with a private one;" \
				"put the checkout and the build tree elsewhere (for instance under /var/tmp or \$HOME)" >&2
			return 1 ;;
		esac
	done
}
if [ "${1:-}" = --check ]; then check_paths; exit; fi
if [ "${IN_TEST_NS:-}" = 1 ]; then exec "$@"; fi
check_paths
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
