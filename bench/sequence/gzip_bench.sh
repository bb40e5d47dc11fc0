#!/usr/bin/env bash
# Compressed databases beside their uncompressed twin: index build from a .fq.gz file against
# `gzip -dc FILE > /dev/null`, from a BGZF file (bgzip) on 2 threads, and a 500 b and a 5 kb
# search on each, on a seeded FASTQ database of genome reads (warm page cache, medians).
#
# Usage: bench/sequence/gzip_bench.sh [BUILD_DIR] [SIZE_BYTES]      (defaults build/bench, 200 MB)
# Environment: ROUNDS (default 3) runs per measurement; the median counts. Beside the wall times the
# searches' CPU times (user + system) are given: on a loaded machine their ratios hold better.
# Targets at 1 GB: build from gzip <= 1.3 x gzip -dc; from BGZF on 2 threads <= 0.7 x gzip -dc;
# 500 b search on gzip <= 2 x the plain search; 5 kb search <= the plain search + one gzip -dc.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
size=${2:-200000000}
rounds=${ROUNDS:-3}

for tool in gzip bgzip taskset python3; do
    command -v $tool >/dev/null || { echo "needs $tool (bgzip: Debian package tabix)" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELLE_BUILD_TESTS=OFF \
        -DVARNELLE_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target gen_reads varnelle-cli >/dev/null
cli=$PWD/$build/src/cli/varnelle-cli

out=bench/out/gzip-$size
mkdir -p "$out/plain" "$out/gzip" "$out/bgzf"
if [ ! -f "$out/plain/reads.fq" ]; then
    "$build/bench/sequence/gen_reads" --size "$size" --format fastq --genome-size 5000000 \
        --queries "$out/queries.fa" --query-lengths 500,5000 --query-count 1 --seed 11 \
        -o "$out/plain/reads.fq"
fi
[ -f "$out/gzip/reads.fq.gz" ] || gzip -c "$out/plain/reads.fq" >"$out/gzip/reads.fq.gz"
[ -f "$out/bgzf/reads.fq.gz" ] || bgzip -@ 2 -c "$out/plain/reads.fq" >"$out/bgzf/reads.fq.gz"
cat "$out"/*/reads.fq* >/dev/null # warm the page cache
awk '/^>/ { n++ } { print > "'"$out"'/q" n ".fa" }' "$out/queries.fa" # q1: 500 b, q2: 5 kb

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# ROUNDS runs of a command pinned to the first two cores, a line "wall cpu" each (seconds; CPU time
# is user + system); timed gives the median wall time.
runs() {
    for _ in $(seq "$rounds"); do
        python3 -c '
import resource, subprocess, sys, time
start = time.perf_counter()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
used = resource.getrusage(resource.RUSAGE_CHILDREN)
print(time.perf_counter() - start, used.ru_utime + used.ru_stime)' taskset -c 0,1 "$@"
    done
}
timed() { runs "$@" | awk '{ print $1 }' | median; }
# Both medians of the runs that runs printed: "wall cpu".
medians() { echo "$(awk '{ print $1 }' <<<"$1" | median) $(awk '{ print $2 }' <<<"$1" | median)"; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

gunzip=$(timed gzip -dc "$out/gzip/reads.fq.gz")
plainBuild=$(timed "$cli" index --force "$out/plain/reads.fq")
gzipBuild=$(timed "$cli" index --force "$out/gzip/reads.fq.gz")
bgzfBuild=$(timed "$cli" index --force "$out/bgzf/reads.fq.gz")
echo "database: $(stat -c %s "$out/plain/reads.fq") bytes of FASTQ; gzip $(stat -c %s \
"$out/gzip/reads.fq.gz"), BGZF $(stat -c %s "$out/bgzf/reads.fq.gz") bytes; medians of $rounds runs"
printf 'gzip -dc > /dev/null:        %7.3f s\n' "$gunzip"
printf 'index build, plain:          %7.3f s\n' "$plainBuild"
printf 'index build, gzip:           %7.3f s  %s x gzip -dc (target <= 1.3)\n' "$gzipBuild" \
    "$(ratio "$gzipBuild" "$gunzip")"
printf 'index build, BGZF, 2 cores:  %7.3f s  %s x gzip -dc (target <= 0.7)\n' "$bgzfBuild" \
    "$(ratio "$bgzfBuild" "$gunzip")"
for q in 1 2; do
    length=$(grep -v '^>' "$out/q$q.fa" | tr -d '\n' | wc -c)
    read -r plain plainCpu < <(medians "$(runs "$cli" search -q "$out/q$q.fa" "$out/plain/reads.fq")")
    read -r gz gzCpu < <(medians "$(runs "$cli" search -q "$out/q$q.fa" "$out/gzip/reads.fq.gz")")
    read -r bgzf bgzfCpu < <(medians "$(runs "$cli" search -q "$out/q$q.fa" "$out/bgzf/reads.fq.gz")")
    printf 'search %5d b: plain %7.3f s, gzip %7.3f s (%s x), BGZF %7.3f s (%s x)\n' "$length" \
        "$plain" "$gz" "$(ratio "$gz" "$plain")" "$bgzf" "$(ratio "$bgzf" "$plain")"
    printf '    CPU time:  plain %7.3f s, gzip %7.3f s (%s x), BGZF %7.3f s (%s x)\n' "$plainCpu" \
        "$gzCpu" "$(ratio "$gzCpu" "$plainCpu")" "$bgzfCpu" "$(ratio "$bgzfCpu" "$plainCpu")"
done
