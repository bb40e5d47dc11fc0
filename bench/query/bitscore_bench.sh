#!/usr/bin/env bash
# Varnelle's bit scores and E-values (--format blast6) beside megablast's, for the hits both
# report: seeded 150-base reads with 1 % errors of one random genome, queries of 500, 2,000 and
# 5,000 bases cut from it with 3 % substitutions. Prints how many hits both report, the Spearman
# rank correlation of the two bit scores over them, the median ratio of the bit scores and the
# share of pairs whose E-values agree within a factor of 10.
#
# Usage: bench/query/bitscore_bench.sh [BUILD_DIR]       (default build/perf-rel)
# Environment: OUT (data folder, default bench/out/bitscore), SIZE (database bytes, default
# 50000000).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/perf-rel}
out=${OUT:-bench/out/bitscore}
size=${SIZE:-50000000}

command -v blastn >/dev/null && command -v makeblastdb >/dev/null || {
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        ncbi-blast+ >&2
}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELLE_BUILD_TESTS=OFF \
        -DVARNELLE_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target gen_reads varnelle-cli >/dev/null
cli=$build/src/cli/varnelle-cli

mkdir -p "$out"
if [ ! -f "$out/reads.fa" ]; then
    "$build/bench/sequence/gen_reads" --size "$size" --genome-size 2000000 --error-rate 0.01 \
        --query-lengths 500,2000,5000 --query-count 3 --query-mutation-rate 0.03 --seed 11 \
        --queries "$out/queries.fa" -o "$out/reads.fa"
    makeblastdb -in "$out/reads.fa" -dbtype nucl -out "$out/reads" >/dev/null
fi
columns="qseqid sseqid bitscore evalue"
"$cli" search -q --format blast6 --columns "$columns" -o "$out/varnelle.tsv" \
    "$out/queries.fa" "$out/reads.fa"
blastn -task megablast -perc_identity 90 -max_target_seqs 1000000 -max_hsps 1 \
    -outfmt "6 $columns" -query "$out/queries.fa" -db "$out/reads" -out "$out/megablast.tsv"

python3 - "$out/varnelle.tsv" "$out/megablast.tsv" <<'PY'
import statistics, sys

def load(name):
    hits = {}
    for line in open(name):
        q, s, bits, evalue = line.split()
        hits.setdefault((q, s), (float(bits), float(evalue)))
    return hits

def ranks(values):
    order = sorted(range(len(values)), key=values.__getitem__)
    result = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            result[order[k]] = (i + j) / 2 + 1
        i = j + 1
    return result

varnelle, megablast = load(sys.argv[1]), load(sys.argv[2])
both = sorted(set(varnelle) & set(megablast))
print(f"hits: Varnelle {len(varnelle)}, megablast {len(megablast)}, both {len(both)}")
if len(both) < 3:
    sys.exit("too few common hits to compare")
v = [varnelle[k][0] for k in both]
m = [megablast[k][0] for k in both]
rv, rm = ranks(v), ranks(m)
mean = (len(both) + 1) / 2
cov = sum((a - mean) * (b - mean) for a, b in zip(rv, rm))
spread = (sum((a - mean) ** 2 for a in rv) * sum((b - mean) ** 2 for b in rm)) ** 0.5
print(f"Spearman rank correlation of the bit scores: {cov / spread:.4f}")
print(f"median bit score ratio Varnelle / megablast: {statistics.median(a / b for a, b in zip(v, m)):.3f}")
close = 0
for k in both:
    ev, em = varnelle[k][1], megablast[k][1]
    if ev == em or (ev > 0 and em > 0 and 0.1 <= ev / em <= 10):
        close += 1
print(f"E-values within a factor of 10: {close / len(both):.1%}")
PY
