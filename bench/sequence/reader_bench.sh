#!/usr/bin/env bash
# Sequential reader throughput beside `wc -l` on the same 1 GB database, warm page cache.
# Usage: bench/sequence/reader_bench.sh [BUILD_DIR] [SIZE_BYTES] [lf|crlf]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
size=${2:-1000000000}
lineEnd=${3:-lf}

if [ ! -x "$build/bench/sequence/read_bench" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELLE_BUILD_TESTS=OFF \
        -DVARNELLE_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target gen_reads read_bench >/dev/null

mkdir -p bench/out
db=bench/out/reads-$size-$lineEnd.fa
[ -f "$db" ] || "$build/bench/sequence/gen_reads" --size "$size" --line-end "$lineEnd" --seed 42 -o "$db"
cat "$db" >/dev/null # warm the page cache

wcStart=$(date +%s.%N)
lines=$(wc -l <"$db")
wcEnd=$(date +%s.%N)
reader=$("$build/bench/sequence/read_bench" "$db")
wcSeconds=$(awk "BEGIN {print $wcEnd - $wcStart}")
readSeconds=$(echo "$reader" | awk '{print $8}')
echo "database: $db ($(stat -c %s "$db") bytes, $lines lines)"
printf 'wc -l:        %.3f s\n' "$wcSeconds"
echo "reader:       $reader"
printf 'ratio reader / wc -l: %.2f (target <= 3)\n' "$(awk "BEGIN {print $readSeconds / $wcSeconds}")"
