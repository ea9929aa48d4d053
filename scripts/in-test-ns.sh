#!/bin/bash
# Runs a command in a private mount namespace whose /run (and so /var/run) and /tmp
# are fresh tmpfs mounts, so that `ip netns add`, bus sockets and pid files made by
# tests never touch the host's own /run or /tmp. A checkout, build tree or working
# directory that itself lies under /tmp stays reachable at its own path: its top
# directory under /tmp is bound back into the fresh /tmp.
set -eu
if [ "${IN_TEST_NS:-}" = 1 ]; then exec "$@"; fi
export IN_TEST_NS=1
keep=""
for p in "$(cd "$(dirname "$0")/.." && pwd -P)" "$(pwd -P)" ${BUILD_DIR:+"$BUILD_DIR"} ${TMPDIR:+"$TMPDIR"}; do
	p=$(readlink -m "$p")
	case $p in /tmp/?*) ;; *) continue ;; esac
	rest=${p#/tmp/}
	top=/tmp/${rest%%/*}
	case $top in *[[:space:]]*) echo "in-test-ns: $top: a path under /tmp with blanks cannot be kept" >&2; exit 1 ;; esac
	case " $keep " in *" $top "*) ;; *) keep="$keep $top" ;; esac
done
# Propagation is made private inside rather than by unshare, which refuses when / is
# not a mount point of its own (a chroot, for instance).
exec unshare --mount --propagation unchanged -- /bin/bash -c '
	set -e
	mount --make-rprivate / 2>/dev/null || true
	mount -t tmpfs -o mode=755 tmpfs /run
	mkdir -p /run/netns /run/lock
	n=0
	for p in $0; do
		n=$((n + 1)); mkdir -p /run/.test-ns-keep/$n
		mount --rbind "$p" /run/.test-ns-keep/$n
	done
	mount -t tmpfs -o mode=1777 tmpfs /tmp
	n=0
	for p in $0; do
		n=$((n + 1)); mkdir -p "$p"
		mount --move /run/.test-ns-keep/$n "$p"
	done
	rm -rf /run/.test-ns-keep
	cd "$PWD" || { echo "in-test-ns: working directory $PWD is not reachable inside" >&2; exit 1; }
	exec "$@"' "$keep" "$@"
