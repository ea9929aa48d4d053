#!/bin/bash
# test-summary.sh LOGDIR RUNNER[=CTEST_DIR]...
# The closing summary of scripts/test-all.sh: each runner's own closing line
# (from LOGDIR/RUNNER.log; a runner without one counts as one failure when its
# LOGDIR/RUNNER.rc is non-zero), every skipped test with its reason, and the
# total "N passed, N failed, N skipped". A runner given with =CTEST_DIR is a
# ctest run in that build tree, whose skip reasons are read from its test log;
# the others are pytest runs with -rs.
set -u
logs=$1; shift

# ctest_skips LOG TESTDIR: "name: reason" for every test ctest reports as skipped;
# the reason is the message GoogleTest printed before its SKIPPED mark.
ctest_skips() {
	sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$1" |
	while IFS= read -r t; do
		why=$(awk -v t="$t" '
			$0 ~ "^[0-9]+/[0-9]+ Testing: " && substr($0, index($0, ": ") + 2) == t { on = 1; next }
			on && /<end of output>/ { exit }
			on && /: Skipped$/ { grab = 1; next }
			on && grab && /\[  SKIPPED \]/ { exit }
			on && grab { printf "%s%s", sep, $0; sep = " " }' "$2/Testing/Temporary/LastTest.log" 2>/dev/null)
		echo "$t: ${why:-no reason given}"
	done
}

echo "==================== summary ===================="
# The runners' own closing lines, then one plain total over all of them.
passed=0; failed=0; skipped=0; skips=""
for arg in "$@"; do
	name=${arg%%=*}
	dir=""; [ "$arg" = "$name" ] || dir=${arg#*=}
	[ -f "$logs/$name.log" ] || continue
	line=$(grep -aE 'tests passed|tests failed|No tests were found|(passed|failed|error|skipped)[^ ]* in [0-9.]+s' "$logs/$name.log" | tail -1)
	if [ -z "$line" ]; then
		# A runner that died before its summary still counts as a failure.
		rc=$(cat "$logs/$name.rc" 2>/dev/null || echo missing)
		echo "$name: no summary line (exit $rc)"
		[ "$rc" = 0 ] || failed=$((failed + 1))
		continue
	fi
	echo "$line"
	if [[ $line =~ tests\ failed\ out\ of\ ([0-9]+) ]]; then
		total=${BASH_REMATCH[1]}
		[[ $line =~ ([0-9]+)\ tests\ failed ]] && f=${BASH_REMATCH[1]} || f=0
		s=$(ctest_skips "$logs/$name.log" "$dir")
		n=0; [ -z "$s" ] || n=$(printf '%s\n' "$s" | wc -l)
		passed=$((passed + total - f - n)); failed=$((failed + f)); skipped=$((skipped + n))
		[ -z "$s" ] || skips="$skips$(printf '%s\n' "$s" | sed "s/^/$name: /")"$'\n'
	else
		[[ $line =~ ([0-9]+)\ passed ]] && passed=$((passed + BASH_REMATCH[1]))
		[[ $line =~ ([0-9]+)\ failed ]] && failed=$((failed + BASH_REMATCH[1]))
		[[ $line =~ ([0-9]+)\ errors? ]] && failed=$((failed + BASH_REMATCH[1]))
		[[ $line =~ ([0-9]+)\ skipped ]] && skipped=$((skipped + BASH_REMATCH[1]))
		# pytest -rs: "SKIPPED [count] file:line: reason"
		s=$(grep -a '^SKIPPED \[' "$logs/$name.log" | sed "s/^SKIPPED \[[0-9]*\] /$name: /")
		[ -z "$s" ] || skips="$skips$s"$'\n'
	fi
done
if [ -n "$skips" ]; then
	echo "skipped tests and why:"
	printf '%s' "$skips" | sed 's/^/  /'
fi
echo "$passed passed, $failed failed, $skipped skipped"
