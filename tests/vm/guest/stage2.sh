#!/bin/bash
# Second stage inside the VM, PID 1 on the host's read-only root: make the
# writable places tests need, load the suite's modules, run its pytest files,
# unload the modules, leave the kernel log and taint for the host, power off.
# Everything the host reads comes from the run directory (shared read-write).
set -u
run=$1
# shellcheck disable=SC1091
. "$run/job.env"
t0=$(cut -d' ' -f1 /proc/uptime)
log() { echo "vmrig: $*" >/dev/console; }

mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/netns /run/lock /run/ovl
cp /bin/busybox /run/busybox          # to power off whatever happens to 9p
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=700 tmpfs /root  # the host's /root stays hidden
for d in etc var; do
	mkdir -p "/run/ovl/$d/up" "/run/ovl/$d/work"
	mount -t overlay overlay -o "lowerdir=/$d,upperdir=/run/ovl/$d/up,workdir=/run/ovl/$d/work" "/$d"
done
# The guest kernel's own module tree, for modprobe of in-tree modules.
mount -t tmpfs tmpfs /lib/modules
mkdir -p "/lib/modules/$KVER"
mount --bind "$KMODROOT/lib/modules/$KVER" "/lib/modules/$KVER"
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
hostname vmrig
# A wall clock the host chose (VM_CLOCK, seconds since the epoch; the date sweep).
if [ -n "${VM_CLOCK:-}" ]; then
	if date -u -s "@$VM_CLOCK" >/dev/null; then
		log "clock set to $(date -u '+%F %T') UTC"
	else
		log "cannot set the clock to @$VM_CLOCK"
	fi
fi
ip link set lo up
scratch=/tmp/vm-scratch
mkdir -p "$scratch"
echo "$t0" >"$run/boot-seconds"

finish() {
	sleep 0.3     # let the log follower write the last lines
	kill "$kmsg_pid" 2>/dev/null
	dmesg >"$run/dmesg.txt" 2>&1
	cat /proc/sys/kernel/tainted >"$run/tainted"
	echo done >"$run/done"
	sync
	exec /run/busybox poweroff -f
}

# The kernel log is followed into the run directory as it grows: a warning
# early in a chatty suite may have left the ring buffer by the end.
stdbuf -oL dmesg -w >"$run/kmsg.log" 2>&1 &
kmsg_pid=$!
echo "vmrig: suite start" >/dev/kmsg
loaded=()
load_ok=1
while read -r name params; do
	[ -n "$name" ] || continue
	ko=${KMOD_DIR:-$BUILD_DIR}/modules/$name.ko
	[ -f "$ko" ] || ko=${KMOD_DIR:-$BUILD_DIR}/testmods/$name.ko
	# shellcheck disable=SC2086
	if [ -f "$ko" ]; then
		err=$(insmod "$ko" $params 2>&1)
	else
		err=$(modprobe "$name" $params 2>&1)
	fi
	rc=$?
	# The kernel loads a module despite a parameter it does not know; a typo in
	# a suite's parameters must not pass unnoticed.
	if [ $rc -eq 0 ] && bad=$(dmesg | grep -a "^\[[ 0-9.]*\] ${name//-/_}: unknown parameter '[^']*' ignored"); then
		rc=1 err=${bad#*] }
		loaded=("$name" "${loaded[@]}")
	fi
	if [ $rc -eq 0 ]; then
		echo "ok $name" >>"$run/load.txt"
		loaded=("$name" "${loaded[@]}")
	else
		echo "fail $name ${err//$'\n'/ }" >>"$run/load.txt"
		load_ok=0
		break
	fi
done <"$run/modules"

if [ "$load_ok" = 1 ]; then
	log "running $SUITE_DIR"
	(
		cd "$TOP" || exit 1
		# shellcheck disable=SC2086
		exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
			HOME=/root LANG=C.UTF-8 TERM=dumb PYTHONDONTWRITEBYTECODE=1 \
			PYTHONPATH="$PYTHONPATH" VM_GUEST=1 BUILD_DIR="$BUILD_DIR" \
			VM_SCRATCH="$scratch" TMPDIR="$scratch" VM_RESULTS="$run/results.jsonl" \
			VM_STRESS_SCALE="${VM_STRESS_SCALE:-1}" VM_KMOD_DIR="${KMOD_DIR:-$BUILD_DIR}" \
			/usr/bin/python3 $PYTEST_ARGS
	) >"$run/pytest.log" 2>&1 </dev/null
	echo $? >"$run/pytest.rc"
fi

for name in "${loaded[@]}"; do
	if err=$(rmmod "$name" 2>&1); then
		echo "ok $name" >>"$run/unload.txt"
	else
		echo "fail $name ${err//$'\n'/ }" >>"$run/unload.txt"
	fi
done
finish
