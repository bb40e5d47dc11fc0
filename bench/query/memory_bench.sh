#!/usr/bin/env bash
# Peak memory of a search with a long query that many reads hit, beside the bound it must stay
# within: 300 MB + 8 bytes per database record + 2 x (total length of the records hit).
#
# The query is LENGTH bases cut from the genome at START, with about PERCENT per cent of its
# bases changed (substitutions, and one in ten of them a one-base insertion or deletion; made by
# awk, seeded, so every run sees the same query). The search runs once, timed by /usr/bin/time -v
# (peak resident memory), writing BLAST tables with the record lengths (slen) so that the output
# itself stays small; the records hit and their lengths come from that output, the record count
# from the database's header lines.
#
# Usage: bench/query/memory_bench.sh [BUILD_DIR] [DATABASE...]
#   (defaults build/perf-rel and /work/benchdata/search/reads-100m.fa; each database is
#   searched on its own and must have its index already, or it is built first, not measured)
# Environment: OUT (work folder, default bench/out/memory), GENOME (default
# /work/benchdata/search/genome.fa), LENGTH (default 200000), START (default 1000000), PERCENT
# (default 3), THREADS (default 2), JSON=1 (also the peak of the same search with --format json,
# written to /dev/null: that output repeats the aligned query for every hit).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/perf-rel}
shift || true
databases=("$@")
[ ${#databases[@]} -gt 0 ] || databases=(/work/benchdata/search/reads-100m.fa)
out=${OUT:-bench/out/memory}
genome=${GENOME:-/work/benchdata/search/genome.fa}
length=${LENGTH:-200000}
start=${START:-1000000}
percent=${PERCENT:-3}
threads=${THREADS:-2}
cli=$build/src/cli/varnelle-cli
[ -x "$cli" ] || { echo "no $cli: build the release tree first" >&2; exit 1; }
mkdir -p "$out"

query=$out/query-$length.fa
awk -v from="$start" -v n="$length" -v p="$percent" '
    BEGIN { srand(17); b = "ACGT"; printf ">memory_query start=%d len=%d mutated=%s%%\n", from, n, p }
    /^>/ { next }
    {
        # The part of this line that lies in [from, from + n), base by base, 80 to a line.
        for (i = 1; i <= length($0); ++i) {
            ++pos;
            if (pos <= from) continue;
            if (pos > from + n) exit;
            c = substr($0, i, 1);
            if (rand() * 100 < p) {
                r = rand();
                if (r < 0.05) continue;                                     # deletion
                if (r < 0.10) line = line substr(b, int(rand() * 4) + 1, 1); # insertion
                else { d = c; while (d == c) d = substr(b, int(rand() * 4) + 1, 1); c = d }
            }
            line = line c;
            if (length(line) >= 80) { print substr(line, 1, 80); line = substr(line, 81) }
        }
    }
    END { if (line != "") print line }' "$genome" >"$query"

for database in "${databases[@]}"; do
    name=$(basename "$database")
    # The index is built if missing and the page cache warmed, by a search with a short query.
    head -n 3 "$query" >"$out/warm.fa"
    "$cli" search -q --format tsv "$out/warm.fa" "$database" >/dev/null
    /usr/bin/time -v -o "$out/$name.time" "$cli" search -q -t "$threads" --format blast6 \
        --columns "sseqid slen" "$query" "$database" >"$out/$name.hits"
    peak_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out/$name.time")
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$out/$name.time")
    records=$(grep -c '^>' "$database" || true)
    hits=$(wc -l <"$out/$name.hits")
    hit_bases=$(awk -F'\t' '{ n += $2 } END { printf "%d", n }' "$out/$name.hits")
    bound_kb=$(((300 * 1000 * 1000 + 8 * records + 2 * hit_bases) / 1024))
    echo "== $name: $records records, query $length bases, $threads threads"
    echo "hits: $hits, hit record bases: $hit_bases, wall: $wall"
    echo "peak: $((peak_kb / 1024)) MB; bound: $((bound_kb / 1024)) MB" \
        "(300 MB + 8 x $records + 2 x $hit_bases bytes)"
    if [ "$peak_kb" -le "$bound_kb" ]; then echo "within the bound"; else echo "ABOVE THE BOUND"; fi
    if [ "${JSON:-0}" = 1 ]; then
        /usr/bin/time -v -o "$out/$name.json.time" "$cli" search -q -t "$threads" --format json \
            "$query" "$database" >/dev/null
        json_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out/$name.json.time")
        echo "peak with --format json: $((json_kb / 1024)) MB"
    fi
done
