#!/bin/bash
# run-suite.sh SUITE... [PYTEST-OPTION...]
# Runs VM suites alone (one boot each) with the same host-side reporting as
# `make test`. Needs a built tree (make build); BUILD_DIR defaults to build/.
#   tests/vm/run-suite.sh decouple
#   tests/vm/run-suite.sh threatblock -x
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
[ $# -gt 0 ] || { echo "usage: $0 SUITE... [PYTEST-OPTION...]" >&2; exit 2; }
export BUILD_DIR=${BUILD_DIR:-$top/build}
export TMPDIR=${TMPDIR:-$BUILD_DIR/tmp}
mkdir -p "$TMPDIR"
args=()
for a in "$@"; do
	case $a in
	-*) args+=("$a") ;;
	*) args+=("--vm-suite=$a") ;;
	esac
done
exec scripts/in-test-ns.sh /usr/bin/python3 -m pytest -p no:cacheprovider -p no:xdist -v -rfE \
	"${args[@]}" tests/vm/conftest.py
