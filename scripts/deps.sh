#!/bin/sh
# Installs the Debian packages listed in scripts/deps.d/*.txt (one name per line,
# '#' starts a comment). Idempotent and quick when everything is present.
set -eu
cd "$(dirname "$0")/deps.d"
want=$(cat ./*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
native=$(dpkg --print-architecture)
missing=""
for p in $want; do
	# One line per installed architecture: a library present for the router's
	# architecture too has two, so a plain name counts as installed when the
	# native (or the architecture-free) package is; name:arch asks for that one.
	st=$(dpkg-query -W -f '${db:Status-Status} ${Architecture}\n' "$p" 2>/dev/null || true)
	case $p in
	*:*) pattern='^installed ' ;;
	*) pattern="^installed ($native|all)\$" ;;
	esac
	printf '%s\n' "$st" | grep -Eq "$pattern" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
	echo "deps: missing packages:$missing (run make deps as root)" >&2
	exit 1
fi
echo "deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
# Cross-build packages (name:arch) need their architecture known to dpkg first.
for arch in $(printf '%s\n' $missing | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
	[ "$arch" = "$(dpkg --print-architecture)" ] ||
		dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
# Several builds on one machine may install at once: wait for apt's locks
# rather than fail on them.
lock="-o DPkg::Lock::Timeout=900"
# The lock option covers dpkg's lock, not that of the package lists: an update
# that meets another one tries again.
tries=0
# shellcheck disable=SC2086
until apt-get $lock update -qq >/dev/null; do
	tries=$((tries + 1))
	[ "$tries" -lt 30 ] || { echo "deps: apt-get update kept failing" >&2; exit 1; }
	sleep 10
done
# shellcheck disable=SC2086
apt-get $lock install -y -qq --no-install-recommends $missing >/dev/null
