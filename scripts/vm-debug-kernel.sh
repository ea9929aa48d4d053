#!/bin/bash
# vm-debug-kernel.sh [--dir]
#
# Builds the VM rig's debug kernel once: Debian's kernel source (package
# linux-source-X.Y of the same version as linux-headers-amd64, fetched with
# apt-get download and unpacked, not installed), configured from
# x86_64_defconfig, kernel/configs/kvm_guest.config and
# tests/vm/debug-kernel.config (KASAN, lockdep, DEBUG_ATOMIC_SLEEP, PROVE_RCU
# and what the suites need), built with JOBS jobs (default 6).
#
# The result goes into a cache outside every checkout, shared by all of them
# on the machine: $VM_DEBUG_KERNEL_CACHE, default /var/cache/vmrig/debug-kernel
# (not /tmp, which the test rigs replace with private mounts, and not /root,
# which the VM hides). One directory per source version and configuration:
#   <cache>/<package version>-<key>/
#     bzImage   the kernel qemu boots (the normal boot protocol: the PVH entry
#               that the rig uses for Debian's kernel runs C code, memcmp
#               among it, before KASAN's shadow is mapped, and faults)
#     root/     the installed module tree (root/lib/modules/<release>)
#     src/      the configured and built source, for out-of-tree modules
#     release   the kernel release (uname -r inside the VM)
#     stamp     written last: the build is complete
# Nothing is rebuilt while the stamp is there; a changed configuration file
# or source version gets a new directory.
#
# --dir prints that directory and exits (status 1 when it is not built yet).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fragment=$top/tests/vm/debug-kernel.config
cache=${VM_DEBUG_KERNEL_CACHE:-/var/cache/vmrig/debug-kernel}
jobs=${JOBS:-6}

abi=$(dpkg-query -Wf '${Depends}' linux-headers-amd64 2>/dev/null | sed -n 's/^linux-headers-\([^ ,]*\).*/\1/p')
pkgver=$(dpkg-query -Wf '${Version}' linux-headers-amd64 2>/dev/null || true)
if [ -z "$abi" ] || [ -z "$pkgver" ]; then
	echo "vm-debug-kernel: linux-headers-amd64 is not installed (run make deps)" >&2
	exit 1
fi
series=${abi%%-*}; series=${series%.*}           # 6.1.0-61-amd64 -> 6.1
key=$(cat "$fragment" "$0" | sha1sum | cut -c1-12)
dir=$cache/$pkgver-$key

if [ "${1:-}" = --dir ]; then
	echo "$dir"
	[ -f "$dir/stamp" ]
	exit
fi
[ $# -eq 0 ] || { echo "usage: $0 [--dir]" >&2; exit 2; }
if [ -f "$dir/stamp" ]; then
	echo "vm-debug-kernel: $(cat "$dir/release") up to date in $dir"
	exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
# Another checkout may be building the same kernel: wait for it.
flock 9
if [ -f "$dir/stamp" ]; then
	echo "vm-debug-kernel: $(cat "$dir/release") up to date in $dir"
	exit 0
fi
rm -rf "$dir"
mkdir -p "$dir/download"
log=$dir/build.log
echo "vm-debug-kernel: linux-source-$series $pkgver into $dir (JOBS=$jobs; log $log)"

pkg=linux-source-$series=$pkgver
( cd "$dir/download" && { apt-get download -q=2 "$pkg" 2>/dev/null ||
	{ apt-get update -qq && apt-get download -q=2 "$pkg"; }; } ) ||
	{ echo "vm-debug-kernel: apt-get download $pkg failed" >&2; exit 1; }
deb=$(ls "$dir"/download/*.deb)
dpkg-deb -x "$deb" "$dir/download/pkg"
tarball=$(ls "$dir"/download/pkg/usr/src/linux-source-*.tar.xz)
mkdir -p "$dir/src"
tar -xJf "$tarball" -C "$dir/src" --strip-components=1
rm -rf "$dir/download"

cd "$dir/src"
kmake() { make -s "$@" >>"$log" 2>&1 || { tail -40 "$log" >&2; echo "vm-debug-kernel: make $* failed" >&2; exit 1; }; }
kmake x86_64_defconfig
kmake kvm_guest.config
# The rig's lines on top; olddefconfig resolves what they imply.
{ cat "$fragment"; echo 'CONFIG_LOCALVERSION="-vmdebug"'; echo '# CONFIG_LOCALVERSION_AUTO is not set'; } |
	sed 's/^\(CONFIG_[A-Z0-9_]*\)=n$/# \1 is not set/' >"$dir/fragment.config"
scripts/kconfig/merge_config.sh -m -O . .config "$dir/fragment.config" >>"$log" 2>&1
kmake olddefconfig
# Every line of the fragment must have survived (a module may have become
# built in): a dependency that the source lacks would otherwise drop a debug
# option without a word.
bad=""
while read -r line; do
	case $line in
	CONFIG_*=n) grep -qxF -- "# ${line%=n} is not set" .config ;;
	CONFIG_*=m) grep -qxF -- "$line" .config || grep -qxF -- "${line%=m}=y" .config ;;
	CONFIG_*) grep -qxF -- "$line" .config ;;
	*) continue ;;
	esac || bad="$bad $line"
done < <(sed 's/#.*//; s/[[:space:]]*$//' "$fragment")
if [ -n "$bad" ]; then
	echo "vm-debug-kernel: the configuration did not keep:$bad" >&2
	exit 1
fi

kmake -j"$jobs" bzImage modules
kmake INSTALL_MOD_PATH="$dir/root" INSTALL_MOD_STRIP=1 modules_install
release=$(make -s kernelrelease)
cp arch/x86/boot/bzImage "$dir/bzImage"
# Out-of-tree modules need the configured tree, its scripts and
# Module.symvers, not the kernel's own objects.
find . -path ./scripts -prune -o -path ./tools -prune -o -name '*.o' -type f -print0 | xargs -0 rm -f
rm -f vmlinux vmlinux.a arch/x86/boot/compressed/vmlinux* arch/x86/boot/*.bin
rm -f "$dir/root/lib/modules/$release/build" "$dir/root/lib/modules/$release/source"
echo "$release" >"$dir/release"
echo "$pkgver $key" >"$dir/stamp"
echo "vm-debug-kernel: $release built in $dir"
