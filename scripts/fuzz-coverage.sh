#!/bin/bash
# Replays the fuzz corpora (and seeds) through a source-coverage build of the same
# targets and prints the line coverage of every source file they exercise.
#   scripts/fuzz-coverage.sh COVERAGE_BUILD CORPUS_BUILD [FILTER]
# COVERAGE_BUILD is configured with -DFUZZ=ON -DFUZZ_COVERAGE=ON; the corpora are
# those of CORPUS_BUILD/corpus/NAME (the sanitizer build that make fuzz-long fills).
# The merged profile stays in COVERAGE_BUILD/coverage for llvm-cov show.
set -u
cov=$(cd "${1:?usage: fuzz-coverage.sh COVERAGE_BUILD CORPUS_BUILD [FILTER]}" && pwd)
corpora=$(cd "${2:?usage: fuzz-coverage.sh COVERAGE_BUILD CORPUS_BUILD [FILTER]}" && pwd)
filter=${3:-.}
top=$(cd "$(dirname "$0")/.." && pwd)
out=$cov/coverage
rm -rf "$out"
mkdir -p "$out"
export TMPDIR=${TMPDIR:-$cov/tmp}
mkdir -p "$TMPDIR"

objects=()
while IFS=$'\t' read -r name bin options _corpus seeds; do
	[[ $name =~ $filter ]] || continue
	corpus=$corpora/corpus/$name
	mkdir -p "$corpus"
	# -runs=0: run every input once and stop; the dictionary plays no part here
	options=$(sed 's/-dict=[^ ]*//' <<<"$options")
	# shellcheck disable=SC2086
	LLVM_PROFILE_FILE="$out/$name.%p.profraw" "$bin" $options -runs=0 \
		"$corpus" $seeds </dev/null >"$out/$name.log" 2>&1 ||
		echo "fuzz-coverage: $name failed on its corpus, see $out/$name.log" >&2
	objects+=("$bin")
done <"$cov/fuzz-targets.txt"
[ ${#objects[@]} -gt 0 ] || { echo "fuzz-coverage: no targets" >&2; exit 2; }

llvm-profdata-14 merge -sparse "$out"/*.profraw -o "$out/merged.profdata" || exit 1
args=("${objects[0]}")
for o in "${objects[@]:1}"; do args+=(-object "$o"); done
llvm-cov-14 export -summary-only -instr-profile="$out/merged.profdata" "${args[@]}" \
	>"$out/summary.json" || exit 1
/usr/bin/python3 - "$out/summary.json" "$top" <<'EOF'
import json, os, sys
data = json.load(open(sys.argv[1]))
top = sys.argv[2] + "/"
rows = []
for f in data["data"][0]["files"]:
    name = f["filename"]
    # the code under test, not the harnesses or system headers
    if not name.startswith(top) or "/tests/" in name:
        continue
    lines = f["summary"]["lines"]
    rows.append((name[len(top):], lines["covered"], lines["count"]))
print(f"{'file':58} {'lines':>7} {'covered':>8} {'cover':>7}")
for name, covered, count in sorted(rows):
    pct = 100.0 * covered / count if count else 0.0
    print(f"{name:58} {count:7} {covered:8} {pct:6.1f}%")
EOF
