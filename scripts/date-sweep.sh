#!/bin/bash
# date-sweep.sh [BUILD_DIR]
# Reruns the suites that print or compute dates with the clock at chosen moments
# and in chosen time zones: month and year ends, the 1st, the 9th and the 10th,
# leap days, the end of signed 32-bit seconds (2038-01-19 03:14:08 UTC) and
# after it, a half-hour zone, and daylight-saving switches. Not part of make
# test: a full sweep takes about an hour (see the README).
#
# User space runs under libfaketime: the wall clock of every process of a run
# (the test and the daemons it starts alike) is shifted by one fixed offset, so
# that a time a daemon wrote and the test's own clock agree; the monotonic
# clock stays real, and so do the kernel's own times (file times, the VM). The
# kernel modules run in the VM with the guest's clock set at boot (VM_CLOCK).
#
# The clock starts at the point's moment and runs on from there: a point a
# little before midnight has its suites cross midnight while they run.
#
#   SWEEP_POINTS   points, one "YYYY-MM-DD hh:mm:ss|zone" a line (the moment in UTC);
#                  default: the list below
#   SWEEP_FILTER   a regex over "moment|zone": only the points it matches
#   SWEEP_PARTS    what to run at each point, of: unit system vm (default all)
#   SWEEP_UNIT     ctest regex of the native unit tests (default: all of them)
#   SWEEP_SYSTEM   system test paths (default: lanclientd, cloudagent, names, uci, ubus)
#   SWEEP_VM       VM suites, run only at the points in UTC (the modules keep UTC)
#                  (default: threatblock lanclientd_wireless)
#   SWEEP_JOBS     parallel workers of ctest and pytest (default 4)
# Logs: BUILD_DIR/sweep/<point>/<part>.log; a table of the results at the end.
# Exit status: non-zero when a part failed at some point.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd) || { echo "date-sweep: no build tree (make build)" >&2; exit 1; }
cd "$top"

default_points="\
2027-04-30 23:59:30|UTC
2027-05-08 23:59:30|UTC
2027-05-09 23:59:30|UTC
2028-02-28 23:59:30|UTC
2028-02-29 23:59:30|UTC
2027-12-31 23:59:30|UTC
2038-01-19 03:14:00|UTC
2040-02-29 11:59:30|UTC
2027-05-09 18:29:30|Asia/Kolkata
2027-04-03 16:29:30|Australia/Adelaide
2027-03-28 00:59:30|Europe/Berlin
2027-11-07 05:59:30|America/New_York"
# Above: the 1st after a 30-day month, the 9th, the 10th (the day gets two
# digits), 29 Feb 2028 and the 1st of March after it, a new year, the last
# seconds of signed 32-bit time and a leap day after them; local midnight at
# +5:30; the end of daylight-saving time at +10:30 (02:59:59 is followed by
# 02:00:00 again); the start of it in Berlin (01:59:59 then 03:00:00); its end
# in New York (01:00 to 02:00 twice).
points=${SWEEP_POINTS:-$default_points}
filter=${SWEEP_FILTER:-.}
parts=${SWEEP_PARTS:-unit system vm}
unit_regex=${SWEEP_UNIT:-.}
system_tests=${SWEEP_SYSTEM:-tests/system/lanclientd tests/system/cloudagent tests/system/names tests/system/uci tests/system/ubus}
vm_suites=${SWEEP_VM:-threatblock lanclientd_wireless}
jobs=${SWEEP_JOBS:-4}

faketime_lib=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -1)
[ -n "$faketime_lib" ] || { echo "date-sweep: libfaketime missing (make deps)" >&2; exit 1; }
[ -d /usr/share/zoneinfo/Asia ] || { echo "date-sweep: zone files missing (tzdata; make deps)" >&2; exit 1; }

out=$build/sweep
mkdir -p "$out" "$build/tmp"
export BUILD_DIR=$build TMPDIR=$build/tmp
results=()
status=0

# One part at one point: name, then the command; its log and its line in the table.
record() {
	local dir=$1 part=$2; shift 2
	local log=$dir/$part.log t0=$SECONDS rc
	"$@" >"$log" 2>&1
	rc=$?
	local summary
	summary=$(grep -aE '(passed|failed|error).* in [0-9.]+s|tests passed, ' "$log" | tail -1 | sed 's/=//g;s/^ *//;s/ *$//')
	[ -n "$summary" ] || summary=$(tail -1 "$log")
	[ "$rc" = 0 ] || status=1
	results+=("$(printf '%-40s %-22s %-4s %5ss  %s' "$point_name" "$part" "$([ "$rc" = 0 ] && echo ok || echo FAIL)" \
		"$((SECONDS - t0))" "$summary")")
	echo "${results[-1]}"
	return "$rc"
}

# A command under the point's clock and zone. Runs in a mount namespace of its
# own with a private /dev/shm, where libfaketime keeps its shared state (a
# killed process would leave it behind otherwise). libfaketime's "monotonic
# fix" would shift a monotonic condition-variable deadline by the offset (the
# daemons' pauses would end at once): it stays off. Python's time.sleep goes
# through select (scripts/date-sweep-site/sitecustomize.py): libfaketime turns
# its absolute monotonic clock_nanosleep into EINVAL.
faked() {
	unshare --mount --propagation unchanged -- /bin/bash -c '
		mount --make-rprivate / 2>/dev/null || true
		mount -t tmpfs -o mode=1777 tmpfs /dev/shm
		exec "$@"' date-sweep \
		env TZ="$zone" FAKETIME="${offset}s" FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_FORCE_MONOTONIC_FIX=0 \
		ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
		PYTHONPATH="$top/scripts/date-sweep-site${PYTHONPATH:+:$PYTHONPATH}" \
		LD_PRELOAD="$faketime_lib" "$@"
}

# The faked clocks of a C program and of Python, against the point's moment.
clock_check() {
	local got
	for got in "$(faked date -u +%s)" "$(faked /usr/bin/python3 -c 'import time; print(int(time.time()))')"; do
		if [ "$((got - at))" -lt 0 ] || [ "$((got - at))" -gt 10 ]; then
			echo "the faked clock reads $got, not $at or a little later"
			return 1
		fi
	done
	faked date '+%F %T %Z (%z)'
}

# One VM suite with the guest's clock at the moment; the guest says it set it.
vm_suite() {
	VM_CLOCK="$moment UTC" tests/vm/run-suite.sh "$1"
	local rc=$?
	local runs=runs
	[ "${VM_KERNEL:-}" = debug ] && runs=runs-debug
	grep -a "vmrig: clock set to" "$build/vm/$runs/$1/console.log" ||
		{ echo "the guest did not set its clock"; rc=1; }
	return $rc
}

while IFS='|' read -r moment zone; do
	[ -n "$moment" ] || continue
	zone=${zone:-UTC}
	echo "$moment|$zone" | grep -qE -- "$filter" || continue
	at=$(date -u -d "$moment UTC" +%s) || { echo "date-sweep: bad moment $moment" >&2; exit 2; }
	[ -e "/usr/share/zoneinfo/$zone" ] || { echo "date-sweep: no zone $zone" >&2; exit 2; }
	point_name="$moment $zone"
	dir=$out/$(echo "${moment}_$zone" | tr ' :/' '_-_')
	rm -rf "$dir"
	mkdir -p "$dir"
	for part in clock $parts; do
		# The offset is taken just before each part, so each starts at the moment.
		offset=$((at - $(date +%s)))
		[ "$offset" -ge 0 ] && offset=+$offset
		case $part in
		clock)
			record "$dir" clock clock_check || continue 2 ;;
		unit)
			record "$dir" unit faked ctest --test-dir "$build" -j "$jobs" -R "$unit_regex" \
				--output-on-failure --timeout 600 ;;
		system)
			# shellcheck disable=SC2086
			record "$dir" system faked scripts/in-test-ns.sh /usr/bin/python3 -m pytest \
				-p no:cacheprovider -n "$jobs" --dist loadfile -rfE $system_tests ;;
		vm)
			[ "$zone" = UTC ] || continue
			for suite in $vm_suites; do
				record "$dir" "vm:$suite" vm_suite "$suite"
			done ;;
		*)
			echo "date-sweep: unknown part $part (unit, system, vm)" >&2; exit 2 ;;
		esac
	done
done <<<"$points"

echo
echo "date sweep on $(git -C "$top" rev-parse --short HEAD)$([ -z "$(git -C "$top" status --porcelain)" ] || echo "+changes"):"
printf '%s\n' "${results[@]}"
exit $status
