#!/bin/bash
# build-modules.sh BUILD_DIR
#
# Builds every kernel module directory (a directory holding a `Kbuild` file) under
# modules/ and the rig's own test modules under tests/vm/testmods/ out of tree with
# kbuild, against the headers of Debian's kernel (the version linux-headers-amd64
# points at, which is also the kernel the VM tests boot; the running kernel does not
# matter). Warnings are errors and W=1 is on.
#
# The sources are mirrored as symlinks into BUILD_DIR/kbuild/ and built there, so
# kbuild's objects never land in the git tree; relative include paths between module
# directories keep working because the whole tree is mirrored.
#
# Results: BUILD_DIR/modules/<name>.ko for modules/, BUILD_DIR/testmods/<name>.ko for
# tests/vm/testmods/, and each directory's Module.symvers as
# BUILD_DIR/modules/symvers/<dir with / replaced by _>.symvers.
#
# Per-directory files:
#   depends    other module directories (relative to modules/, one a line) that
#              must be built first; their Module.symvers reach modpost through
#              KBUILD_EXTRA_SYMBOLS, so their exported symbols resolve.
#   makeflags  extra make variables for this directory only (rig test modules).
# A directory whose sources, dependencies and kernel did not change is skipped.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
mkdir -p "$1"
build=$(cd "$1" && pwd)
cd "$top"

# ARCH=armhf cross-builds the product modules (not the VM rig's) as a compile
# check against Debian's armmp headers of the same kernel release.
arch=${ARCH:-native}
[ "$arch" = native ] && trees="modules tests/vm/testmods" || trees=modules
# shellcheck disable=SC2086
mapfile -t dirs < <( { find $trees -name Kbuild -printf '%h\n' 2>/dev/null || true; } | sort)
if [ ${#dirs[@]} -eq 0 ]; then
	echo "build-modules: no kernel module directories, nothing to build"
	exit 0
fi

kver=$(dpkg-query -Wf '${Depends}' linux-headers-amd64 2>/dev/null | sed -n 's/^linux-headers-\([^ ,]*\).*/\1/p')
kdir=/usr/src/linux-headers-$kver
# KERNEL_TREE: a configured and built kernel tree instead (the VM rig's debug
# kernel, see scripts/vm-debug-kernel.sh); its release names the build.
if [ -n "${KERNEL_TREE:-}" ]; then
	kdir=$KERNEL_TREE
	kver=$(cat "$kdir/include/config/kernel.release" 2>/dev/null || true)
	[ -n "$kver" ] || { echo "build-modules: $kdir is not a built kernel tree" >&2; exit 1; }
fi
if [ -z "$kver" ] || [ ! -f "$kdir/Makefile" ]; then
	echo "build-modules: Debian kernel headers missing (package linux-headers-amd64); run 'make deps'" >&2
	exit 1
fi
kmake=()
case $arch in
native) ;;
armhf)
	# The armmp headers package cannot be installed beside the amd64 toolchain
	# (it pulls in the armhf compiler), so it is unpacked into the build tree;
	# its scripts are this machine's kbuild, its common half the installed one.
	kver=${kver%-amd64}-armmp
	kroot=$build/kheaders
	kdir=$kroot/usr/src/linux-headers-$kver
	if [ ! -f "$kdir/Makefile" ]; then
		rm -rf "$kroot" && mkdir -p "$kroot/usr/lib"
		( cd "$kroot" && apt-get download -q=2 "linux-headers-$kver:armhf" 2>/dev/null ) ||
			{ echo "build-modules: cannot download linux-headers-$kver:armhf" >&2; exit 1; }
		dpkg-deb -x "$kroot"/linux-headers-*.deb "$kroot"
		kbuild=$(readlink "$kdir/scripts"); kbuild=${kbuild#../../lib/}; kbuild=${kbuild%/scripts}
		ln -sfn "/usr/lib/$kbuild" "$kroot/usr/lib/$kbuild"
	fi
	kmake=(ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-)
	;;
*) echo "build-modules: unknown ARCH '$arch'" >&2; exit 1 ;;
esac

mirror=$build/kbuild
mkdir -p "$mirror" "$build/modules/symvers" "$build/testmods"
# Mirror the source trees as symlinks; drop links whose source went away.
for tree in $trees; do
	[ -d "$tree" ] || continue
	mkdir -p "$mirror/$tree"
	cp -rsf "$top/$tree/." "$mirror/$tree/"
	find "$mirror/$tree" -xtype l -delete
done

declare -A state=()   # dir -> building | done
declare -A stamp_of=()
order=()
visit() {  # dir [chain]
	local d=$1 chain=${2:-}
	case ${state[$d]:-} in
	done) return 0 ;;
	building) echo "build-modules: dependency cycle: $chain -> $d" >&2; exit 1 ;;
	esac
	if [ ! -f "$d/Kbuild" ]; then
		echo "build-modules: ${chain##* -> }: depends on '$d', which has no Kbuild" >&2
		exit 1
	fi
	state[$d]=building
	local dep
	for dep in $(deps_of "$d"); do visit "modules/$dep" "${chain:+$chain -> }$d"; done
	state[$d]=done
	order+=("$d")
}
deps_of() {  # dir: the directory names listed in its depends file
	[ -f "$1/depends" ] || return 0
	sed 's/#.*//' "$1/depends" | tr -s ' \t' '\n' | sed '/^$/d'
}
for d in "${dirs[@]}"; do visit "$d"; done

self_sum=$(sha1sum "$0" | cut -d' ' -f1)
built=0
for d in "${order[@]}"; do
	out=$mirror/$d
	extra=""
	deps_stamps=""
	for dep in $(deps_of "$d"); do
		extra="$extra $mirror/modules/$dep/Module.symvers"
		deps_stamps="$deps_stamps ${stamp_of[modules/$dep]}"
	done
	stamp=$( { echo "$kver $kdir $self_sum $deps_stamps"; find "$d" -type f -printf '%P\n' | sort |
		while read -r f; do echo "$f $(sha1sum <"$d/$f")"; done; } | sha1sum | cut -d' ' -f1)
	stamp_of[$d]=$stamp
	case $d in
	tests/vm/testmods/*) dest=$build/testmods ;;
	*) dest=$build/modules ;;
	esac
	if [ "$(cat "$out/.build-stamp" 2>/dev/null)" = "$stamp" ]; then
		present=1
		for ko in "$out"/*.ko; do [ -f "$dest/${ko##*/}" ] || present=0; done
		[ "$present" = 0 ] || continue
	fi

	flags=()
	if [ -f "$d/makeflags" ]; then mapfile -t flags < <(sed 's/#.*//' "$d/makeflags" | tr -s ' \t' '\n' | sed '/^$/d'); fi
	echo "build-modules: $d (kernel $kver)"
	rm -f "$out/.build-stamp"
	# Stale objects of removed sources would otherwise be linked in again.
	make -s -C "$kdir" M="$out" "${kmake[@]}" clean >/dev/null 2>&1 || true
	if ! make -s -C "$kdir" M="$out" "${kmake[@]}" W=1 KCFLAGS=-Werror \
		KBUILD_EXTRA_SYMBOLS="${extra# }" "${flags[@]}" -j "$(nproc)" modules >"$out/.build.log" 2>&1; then
		cat "$out/.build.log" >&2
		echo "build-modules: $d failed" >&2
		exit 1
	fi
	# Debian's headers carry no vmlinux, so kbuild always says it skips BTF; a
	# directory with its own makeflags expects its modpost warnings.
	if [ ${#flags[@]} -eq 0 ]; then grep -v '^Skipping BTF generation' "$out/.build.log" || true; fi
	mapfile -t kos < <(find "$out" -name '*.ko')
	[ ${#kos[@]} -gt 0 ] || { echo "build-modules: $d built no .ko" >&2; exit 1; }
	cp -f "${kos[@]}" "$dest/"
	cp -f "$out/Module.symvers" "$build/modules/symvers/${d//\//_}.symvers"
	echo "$stamp" >"$out/.build-stamp"
	built=$((built + 1))
done
# A module whose source went away must not stay loadable from the build tree.
# A module that moved between modules/ and the rig's test modules goes too.
declare -A wanted=()
for d in "${order[@]}"; do
	case $d in tests/vm/testmods/*) sub=testmods ;; *) sub=modules ;; esac
	for ko in "$mirror/$d"/*.ko; do wanted[$sub/${ko##*/}]=1; done
done
for ko in "$build"/modules/*.ko "$build"/testmods/*.ko; do
	rel=${ko#"$build"/}
	[ -e "$ko" ] && [ -z "${wanted[$rel]:-}" ] && rm -f "$ko" && echo "build-modules: removed stale $rel"
done
[ "$built" -gt 0 ] || echo "build-modules: kernel modules up to date"
