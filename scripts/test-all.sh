#!/bin/bash
# test-all.sh [BUILD_DIR [CROSS_BUILD_DIR]]
# Runs every test suite of a built tree: unit tests (ctest), the unit tests of a
# cross build under emulation (ctest in CROSS_BUILD_DIR, when given), the short
# fuzz runs (ctest in build/fuzz) and the system and VM tests (pytest on Debian's
# python). Each runner's output goes to build/logs and is printed whole at the end,
# then the runners' own summary lines, every skipped test with its reason and one
# total. Exit status: non-zero on any failure.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
cross=""
if [ -n "${2:-}" ]; then
	cross=$(cd "$2" && pwd) || { echo "test-all: cross build $2 missing (make cross)" >&2; exit 1; }
fi
jobs=$(nproc)
logs=$build/logs
mkdir -p "$logs" "$build/tmp"
# Tests keep their scratch files inside the build tree, never in the host's /tmp.
export TMPDIR=$build/tmp
export BUILD_DIR=$build
[ -z "$cross" ] || export CROSS_BUILD_DIR=$cross
cd "$top"

status=0
run() {  # name command...
	local name=$1; shift
	"$@" >"$logs/$name.log" 2>&1
	echo $? >"$logs/$name.rc"
}

# Unit tests first: quick, and timing-free.
run unit ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
[ -z "$cross" ] || run armhf ctest --test-dir "$cross" -j "$jobs" --output-on-failure --timeout 600
# Fuzzers and the system/VM suites run side by side; the fuzzers take at most a
# third of the cores so that namespace and VM tests are not starved.
fuzz_jobs=$(( jobs / 3 )); [ "$fuzz_jobs" -ge 1 ] || fuzz_jobs=1
run fuzz ctest --test-dir "$build/fuzz" -j "$fuzz_jobs" --output-on-failure --timeout 900 &
fuzz_pid=$!
pytest_paths=$(ls -d tests/system tests/vm 2>/dev/null | tr '\n' ' ')
if [ -n "$(find $pytest_paths -name 'test_*.py' -not -path '*/suites/*' 2>/dev/null | head -1)" ]; then
	# shellcheck disable=SC2086
	run system scripts/in-test-ns.sh /usr/bin/python3 -m pytest -p no:cacheprovider -n "$(( jobs > 8 ? 8 : jobs ))" \
		--dist loadfile -rfEs $pytest_paths
else
	echo "no system tests" >"$logs/system.log"; echo 0 >"$logs/system.rc"
fi
wait "$fuzz_pid"

runners="unit armhf fuzz system"
for name in $runners; do
	[ -f "$logs/$name.log" ] || continue
	echo "==================== $name ===================="
	cat "$logs/$name.log"
	rc=$(cat "$logs/$name.rc")
	[ "$rc" = 0 ] || status=1
done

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
for name in $runners; do
	[ -f "$logs/$name.log" ] || continue
	line=$(grep -aE 'tests passed|tests failed|No tests were found|(passed|failed|error|skipped)[^ ]* in [0-9.]+s' "$logs/$name.log" | tail -1)
	if [ -z "$line" ]; then
		# A runner that died before its summary still counts as a failure.
		rc=$(cat "$logs/$name.rc")
		echo "$name: no summary line (exit $rc)"
		[ "$rc" = 0 ] || failed=$((failed + 1))
		continue
	fi
	echo "$line"
	if [[ $line =~ tests\ failed\ out\ of\ ([0-9]+) ]]; then
		total=${BASH_REMATCH[1]}
		[[ $line =~ ([0-9]+)\ tests\ failed ]] && f=${BASH_REMATCH[1]} || f=0
		case $name in unit) dir=$build ;; armhf) dir=$cross ;; fuzz) dir=$build/fuzz ;; esac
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
exit $status
