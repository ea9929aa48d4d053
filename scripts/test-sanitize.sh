#!/bin/bash
# test-sanitize.sh BUILD_DIR [PYTEST_ARGS...]
# Runs the unit tests (ctest) and the system suites (pytest on Debian's python, in
# a private mount namespace) of a sanitizer build made with -DSANITIZE=address or
# -DSANITIZE=thread (make test-sanitize, make test-tsan). Every report of the
# sanitizers, from the tests and from every daemon and tool they start, is written
# to BUILD_DIR/sanitizer/ instead of a standard error that a test may swallow; the
# run fails when a suite fails or when any report was written, and the reports are
# printed at the end. PYTEST_ARGS replace the default selection of system suites.
#
# Left out: tests/system/deploy, which checks the router binaries of the plain
# build (a sanitizer runtime needs libstdc++, which the router has not), and the
# kernel-module suites in tests/vm, which run no daemon.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: test-sanitize.sh BUILD_DIR [PYTEST_ARGS...]}" && pwd)
shift
kind=$(sed -n 's/^SANITIZE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)
case $kind in
address | thread) ;;
*) echo "test-sanitize: $build is no sanitizer build (configure it with -DSANITIZE=address or thread)" >&2; exit 1 ;;
esac
jobs=${JOBS:-$(nproc)}
logs=$build/logs
reports=$build/sanitizer
rm -rf "$reports"
# The tests also run programs as an unprivileged user: anyone may leave a report.
mkdir -p "$logs" "$build/tmp" && mkdir -m 1777 "$reports"
rm -f "$logs"/sanitize-*.log

# Reports go to files named after the sanitizer and the process id. Halting on a
# first error makes a fault visible as a failing test as well; LeakSanitizer runs
# at every ordinary exit and at cloudagent's clean stop. libfaketime, which one
# test preloads, would otherwise make ASan refuse to start.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:halt_on_error=1:verify_asan_link_order=0:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="log_path=$reports/lsan"
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$top/scripts/tsan.supp"
export TMPDIR=$build/tmp
export BUILD_DIR=$build
cd "$top"

if [ $# -eq 0 ]; then
	set -- tests/system --ignore=tests/system/deploy
fi
status=0
echo "test-sanitize: $kind build in $build"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 1800 >"$logs/sanitize-unit.log" 2>&1 || status=1
grep -E "tests passed|tests failed" "$logs/sanitize-unit.log" || tail -n 5 "$logs/sanitize-unit.log"
scripts/in-test-ns.sh /usr/bin/python3 -m pytest -p no:cacheprovider -n "$(( jobs > 8 ? 8 : jobs ))" \
	--dist loadfile -rfEs "$@" >"$logs/sanitize-system.log" 2>&1 || status=1
tail -n 15 "$logs/sanitize-system.log"

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
	status=1
	echo "==================== sanitizer reports ===================="
	for f in $found; do
		echo "---- $f"
		cat "$f"
	done
	echo "test-sanitize: $(echo "$found" | wc -l) report file(s) in $reports"
else
	echo "test-sanitize: no sanitizer reports"
fi
[ $status = 0 ] || echo "test-sanitize: FAILED (logs in $logs/sanitize-*.log)"
exit $status
