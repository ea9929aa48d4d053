#!/bin/bash
# Replays the fuzz corpora (and seeds) through a source-coverage build of the same
# targets and prints the line coverage of every source file they exercise.
#   scripts/fuzz-coverage.sh COVERAGE_BUILD CORPUS_BUILD [FILTER]
# COVERAGE_BUILD is configured with -DFUZZ=ON -DFUZZ_COVERAGE=ON; the corpora are
# those of CORPUS_BUILD/corpus/NAME (the sanitizer build that make fuzz-long fills).
# The merged profile stays in COVERAGE_BUILD/coverage for llvm-cov show. Files
# without code lines are left out.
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
# One summary per target: a file compiled into several targets is counted by the
# target that covers most of it (llvm-cov does not add up separate copies).
for bin in "${objects[@]}"; do
	llvm-cov-14 export -summary-only -instr-profile="$out/merged.profdata" "$bin" \
		>"$out/$(basename "$bin").json" || exit 1
done
/usr/bin/python3 - "$top" "$out" "${objects[@]}" <<'EOF'
import json, os, sys
top, out = sys.argv[1] + "/", sys.argv[2]
best = {}
for bin in sys.argv[3:]:
    target = os.path.basename(bin)
    for f in json.load(open(os.path.join(out, target + ".json")))["data"][0]["files"]:
        path = f["filename"]
        # the code under test, not the harnesses or system headers
        if not path.startswith(top) or "/tests/" in path:
            continue
        lines = f["summary"]["lines"]
        key = path[len(top):]
        if key not in best or lines["covered"] > best[key][0]:
            best[key] = (lines["covered"], lines["count"], target)
print(f"{'file':48} {'lines':>6} {'covered':>8} {'cover':>7}  best target")
for key in sorted(best):
    covered, count, target = best[key]
    if not count:
        continue
    print(f"{key:48} {count:6} {covered:8} {100.0 * covered / count:6.1f}%  {target}")
EOF
