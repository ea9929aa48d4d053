#!/bin/bash
# Runs every test suite of a built tree: unit tests (ctest), the short fuzz runs
# (ctest in build/fuzz) and the system and VM tests (pytest on Debian's python).
# Each runner's output goes to build/logs and is printed whole at the end, so the
# output closes with the runners' own summary lines. Exit status: non-zero on any failure.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
jobs=$(nproc)
logs=$build/logs
mkdir -p "$logs" "$build/tmp"
# Tests keep their scratch files inside the build tree, never in the host's /tmp.
export TMPDIR=$build/tmp
export BUILD_DIR=$build
cd "$top"

status=0
run() {  # name command...
	local name=$1; shift
	"$@" >"$logs/$name.log" 2>&1
	echo $? >"$logs/$name.rc"
}

# Unit tests first: quick, and timing-free.
run unit ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
# Fuzzers and the system/VM suites run side by side; the fuzzers take at most a
# third of the cores so that namespace and VM tests are not starved.
fuzz_jobs=$(( jobs / 3 )); [ "$fuzz_jobs" -ge 1 ] || fuzz_jobs=1
run fuzz ctest --test-dir "$build/fuzz" -j "$fuzz_jobs" --output-on-failure --timeout 900 &
fuzz_pid=$!
pytest_paths=$(ls -d tests/system tests/vm 2>/dev/null | tr '\n' ' ')
if [ -n "$(find $pytest_paths -name 'test_*.py' -not -path '*/suites/*' 2>/dev/null | head -1)" ]; then
	# shellcheck disable=SC2086
	run system scripts/in-test-ns.sh /usr/bin/python3 -m pytest -p no:cacheprovider -n "$(( jobs > 8 ? 8 : jobs ))" \
		--dist loadfile -rfE $pytest_paths
else
	echo "no system tests" >"$logs/system.log"; echo 0 >"$logs/system.rc"
fi
wait "$fuzz_pid"

for name in unit fuzz system; do
	[ -f "$logs/$name.log" ] || continue
	echo "==================== $name ===================="
	cat "$logs/$name.log"
	rc=$(cat "$logs/$name.rc")
	[ "$rc" = 0 ] || status=1
done
echo "==================== summary ===================="
# The runners' own closing lines, then one plain total over all of them.
passed=0; failed=0
for name in unit fuzz system; do
	[ -f "$logs/$name.log" ] || continue
	line=$(grep -aE 'tests passed|tests failed|No tests were found|(passed|failed|error)[^ ]* in [0-9.]+s' "$logs/$name.log" | tail -1)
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
		passed=$((passed + total - f)); failed=$((failed + f))
	else
		[[ $line =~ ([0-9]+)\ passed ]] && passed=$((passed + BASH_REMATCH[1]))
		[[ $line =~ ([0-9]+)\ failed ]] && failed=$((failed + BASH_REMATCH[1]))
		[[ $line =~ ([0-9]+)\ errors? ]] && failed=$((failed + BASH_REMATCH[1]))
	fi
done
echo "$passed passed, $failed failed"
exit $status
