#!/bin/bash
# Replays the fuzz corpora (and seeds) through a source-coverage build of the same
# targets and prints, for each target from its own profile, the line and function
# coverage of every source file it reaches; then one table of every file with the
# target that covers most of it.
#   scripts/fuzz-coverage.sh COVERAGE_BUILD CORPUS_BUILD [FILTER]
# COVERAGE_BUILD is configured with -DFUZZ=ON -DFUZZ_COVERAGE=ON; the corpora are
# those of CORPUS_BUILD/corpus/NAME (the sanitizer build that make fuzz-long fills).
# Each target's profile stays in COVERAGE_BUILD/coverage/NAME.profdata for llvm-cov
# show, and NAME.functions lists every function of the code under test linked into
# it with its execution count (0: never reached). Files without code lines and the
# harnesses themselves are left out.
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
# Every target from its own profile: a file linked into several targets is
# credited to each with what that target ran of it, and nothing more.
for bin in "${objects[@]}"; do
	name=$(basename "$bin")
	llvm-profdata-14 merge -sparse "$out/$name".*.profraw -o "$out/$name.profdata" || exit 1
	llvm-cov-14 export -summary-only -instr-profile="$out/$name.profdata" "$bin" >"$out/$name.json" || exit 1
	llvm-cov-14 export -skip-expansions -instr-profile="$out/$name.profdata" "$bin" \
		>"$out/$name.full.json" || exit 1
done
/usr/bin/python3 - "$top" "$out" "${objects[@]}" <<'EOF'
import json, os, subprocess, sys
top, out = sys.argv[1] + "/", sys.argv[2]


def ours(path):
    # the code under test, not the harnesses or system headers
    return path.startswith(top) and "/tests/" not in path


best = {}
for bin in sys.argv[3:]:
    target = os.path.basename(bin)
    files = {}
    for f in json.load(open(os.path.join(out, target + ".json")))["data"][0]["files"]:
        if ours(f["filename"]) and f["summary"]["lines"]["count"]:
            files[f["filename"][len(top):]] = f["summary"]
    full_path = os.path.join(out, target + ".full.json")
    functions = [(fn["count"], fn["filenames"][0][len(top):], fn["name"])
                 for fn in json.load(open(full_path))["data"][0]["functions"]
                 if fn["filenames"] and ours(fn["filenames"][0])]
    os.remove(full_path)
    plain = subprocess.run(["llvm-cxxfilt-14"], input="\n".join(n for _, _, n in functions),
                           capture_output=True, text=True, check=True).stdout.split("\n")
    with open(os.path.join(out, target + ".functions"), "w") as f:
        for (count, path, _), name in zip(functions, plain):
            f.write(f"{count}\t{path}\t{name}\n")
    print(f"== {target}")
    print(f"   {'file':48} {'lines':>6} {'covered':>8} {'cover':>7} {'functions':>10}")
    untouched = 0
    for key in sorted(files):
        lines, fns = files[key]["lines"], files[key]["functions"]
        best.setdefault(key, (0, lines["count"], "-"))
        if not lines["covered"]:
            untouched += 1
            continue
        print(f"   {key:48} {lines['count']:6} {lines['covered']:8} {lines['percent']:6.1f}% "
              f"{fns['covered']:>5}/{fns['count']:<4}")
        if lines["covered"] > best[key][0]:
            best[key] = (lines["covered"], lines["count"], target)
    if untouched:
        print(f"   ({untouched} more files linked in, not reached)")
print()
print(f"{'file':48} {'lines':>6} {'covered':>8} {'cover':>7}  best target")
for key in sorted(best):
    covered, count, target = best[key]
    print(f"{key:48} {count:6} {covered:8} {100.0 * covered / count:6.1f}%  {target}")
EOF
