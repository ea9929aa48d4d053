#!/bin/bash
# Long fuzzing campaign: every target of a fuzz build runs on its corpus and seeds
# until it has done RUNS executions or SECONDS have passed, up to JOBS at a time.
#   scripts/fuzz-long.sh FUZZ_BUILD [SECONDS [RUNS [JOBS [FILTER]]]]
# FILTER is a regular expression over target names. What a run finds goes to
# FUZZ_BUILD/long/NAME-crash-* (and the like); each log is FUZZ_BUILD/long/NAME.log.
# Prints one line per target (executions, seconds, corpus size, result) and exits
# non-zero when any target found a fault.
set -u
build=$(cd "${1:?usage: fuzz-long.sh FUZZ_BUILD [SECONDS [RUNS [JOBS [FILTER]]]]}" && pwd)
seconds=${2:-1200}
runs=${3:-10000000}
jobs=${4:-$(nproc)}
filter=${5:-.}
list=$build/fuzz-targets.txt
out=$build/long
[ -f "$list" ] || { echo "fuzz-long: no $list (run make fuzz first)" >&2; exit 2; }
mkdir -p "$out"
export TMPDIR=${TMPDIR:-$build/tmp}
mkdir -p "$TMPDIR"

run_one() {  # name binary options corpus seeds
	local name=$1 bin=$2 options=$3 corpus=$4 seeds=$5 start end
	rm -f "$out/$name"-crash-* "$out/$name"-leak-* "$out/$name"-timeout-* "$out/$name"-oom-*
	start=$(date +%s)
	# shellcheck disable=SC2086
	"$bin" $options -runs="$runs" -max_total_time="$seconds" -print_final_stats=1 \
		-artifact_prefix="$out/$name-" "$corpus" $seeds </dev/null >"$out/$name.log" 2>&1
	echo $? >"$out/$name.rc"
	end=$(date +%s)
	echo $((end - start)) >"$out/$name.seconds"
}

running=0
while IFS=$'\t' read -r name bin options corpus seeds; do
	[[ $name =~ $filter ]] || continue
	mkdir -p "$corpus"
	run_one "$name" "$bin" "$options" "$corpus" "$seeds" &
	running=$((running + 1))
	if [ "$running" -ge "$jobs" ]; then
		wait -n
		running=$((running - 1))
	fi
done <"$list"
wait

status=0
printf '%-28s %12s %8s %8s %8s  %s\n' target executions seconds exec/s corpus result
while IFS=$'\t' read -r name bin options corpus seeds; do
	[[ $name =~ $filter ]] || continue
	log=$out/$name.log
	execs=$(grep -a 'stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)
	rate=$(grep -a 'stat::average_exec_per_sec' "$log" | awk '{print $2}' | tail -1)
	size=$(find "$corpus" -type f | wc -l)
	result=clean
	if [ "$(cat "$out/$name.rc")" != 0 ] || compgen -G "$out/$name-*" >/dev/null; then
		result="FAULT: see $log $(ls "$out/$name"-* 2>/dev/null | tr '\n' ' ')"
		status=1
	fi
	printf '%-28s %12s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "$(cat "$out/$name.seconds")" \
		"${rate:-?}" "$size" "$result"
done <"$list"
echo "cores: $(nproc), jobs: $jobs, limit: $runs executions or $seconds s per target"
exit $status
