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
# Logs of an earlier run must not be read as this one's.
rm -f "$logs"/*.log "$logs"/*.rc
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

args=(unit="$build")
[ -z "$cross" ] || args+=(armhf="$cross")
args+=(fuzz="$build/fuzz" system)
"$top/scripts/test-summary.sh" "$logs" "${args[@]}"
exit $status
