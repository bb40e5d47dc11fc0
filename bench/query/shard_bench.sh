#!/usr/bin/env bash
# Wall time of a sharded search under workflow/Snakefile beside one search process over the whole
# database: the database in SHARDS parts, the query file in CHUNKS chunks, on CORES cores.
# Index builds count on both sides: the database is copied into a fresh folder first (not timed),
# so the single search builds its index itself and the workflow indexes every part.
#
#   single    varnelle-cli search -q --format tsv QUERIES DB           (index built inside)
#   workflow  snakemake --cores CORES ... shards=SHARDS chunks=CHUNKS format=tsv
#             options="-t 1" (one search thread per job, CORES jobs at once)
#
# Both results are compared byte for byte. Afterwards `split` and `merge` run again alone on the
# workflow's inputs and partial results, to show their share of the overhead. Every run is timed
# by /usr/bin/time (wall time, CPU time of the process and all it waited for, peak resident
# memory of the largest one); the runs alternate (single, workflow, single, ...) so that a change
# in the machine's load hits both. The workflow calls varnelle-cli through a wrapper that times
# every job the same way; per run the sums per command (split, index, search, merge; the wall
# times of jobs that ran side by side add up) and the rest of the workflow's CPU time, Snakemake's
# own, are printed.
#
# Usage: bench/query/shard_bench.sh [BUILD_DIR]                 (default build/perf-rel)
# Environment: DB (default /work/benchdata/search/reads-1g.fa, only read), QUERIES (query files,
# one query each, default q06..q10.fa of the same folder: five of 2,000 bases), SHARDS (default 4),
# CHUNKS (query chunks, default one per query), CORES (default 2), RUNS (runs of each side,
# default 1; the median counts), OUT (scratch folder, default a new one under ${TMPDIR:-/tmp};
# deleted at the end unless KEEP=1).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
build=${1:-build/perf-rel}
data=/work/benchdata/search
db=${DB:-$data/reads-1g.fa}
queries=${QUERIES:-"$data/q06.fa $data/q07.fa $data/q08.fa $data/q09.fa $data/q10.fa"}
shards=${SHARDS:-4}
cores=${CORES:-2}
runs=${RUNS:-1}
cli=$(realpath "$build/src/cli/varnelle-cli")
[ -x "$cli" ] || { echo "no $cli: build the release tree first" >&2; exit 1; }
command -v snakemake >/dev/null || { echo "snakemake is missing (scripts/deps)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/deps)" >&2; exit 1; }

out=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/shard-bench.XXXXXX")}
mkdir -p "$out"
out=$(realpath "$out")
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$out"' EXIT
# shellcheck disable=SC2086
cat $queries >"$out/queries.fa"
chunks=${CHUNKS:-$(grep -c '>' "$out/queries.fa")}
name=$(basename "$db")

# Runs "$@" under /usr/bin/time and appends "LABEL wall user sys maxrss_kb" to times.txt.
timed() {
    local label=$1
    shift
    /usr/bin/time -f "$label %e %U %S %M" -a -o "$out/times.txt" "$@"
}
# varnelle-cli for the workflow: each job's command (split, index, ...) with its times in steps.txt.
printf '#!/bin/sh\nexec /usr/bin/time -f "$1 %%e %%U %%S" -a -o "%s" "%s" "$@"\n' \
    "$out/steps.txt" "$cli" >"$out/cli"
chmod +x "$out/cli"

# Both sides search the same path (the result names the database), each with a fresh copy, so
# that neither finds an index or a part from before.
copy=$out/db/$name
fresh_copy() {
    rm -rf "$out/db"
    mkdir "$out/db"
    cp "$db" "$copy"
    sync
}
for _ in $(seq "$runs"); do
    fresh_copy
    timed single "$cli" search -q --format tsv -o "$out/single.tsv" "$out/queries.fa" "$copy"

    fresh_copy
    rm -rf "$out/flow" "$out/steps.txt"
    mkdir "$out/flow"
    timed workflow snakemake -q -s "$repo/workflow/Snakefile" --cores "$cores" -d "$out/flow" \
        --config queries="$out/queries.fa" databases="$copy" shards="$shards" chunks="$chunks" \
        format=tsv out="$out/merged.tsv" options="-t 1" cli="$out/cli" work="$out/flow/work" \
        >"$out/snakemake.log" 2>&1 || { tail -20 "$out/snakemake.log" >&2; exit 1; }
    cmp "$out/single.tsv" "$out/merged.tsv" || { echo "the merged result differs" >&2; exit 1; }
    tail -1 "$out/times.txt" | awk -v steps="$out/steps.txt" '{
        total = $3 + $4
        while ((getline line < steps) > 0) {
            split(line, f, " "); n[f[1]]++; wall[f[1]] += f[2]; cpu[f[1]] += f[3] + f[4]
            used += f[3] + f[4]
        }
        printf "workflow run: wall %.1f s, CPU %.1f s:", $2, total
        for (c in n) printf " %s x%d %.1f s wall, %.2f s CPU;", c, n[c], wall[c], cpu[c]
        printf " Snakemake %.2f s CPU\n", total - used
    }'

    # The two steps of the workflow that a single search does not have, alone.
    mkdir "$out/flow/again"
    timed split "$cli" split --parts "$shards" -d "$out/flow/again" "$copy"
    timed merge "$cli" merge --query "$out/queries.fa" \
        --query-shards "$out/flow/work/queries/manifest.shards" \
        --shards "$out/flow/work/db0/manifest.shards" --format tsv -o "$out/merged-again.tsv" \
        "$out"/flow/work/results/*.json
    cmp -s "$out/merged.tsv" "$out/merged-again.tsv" || { echo "merge alone differs" >&2; exit 1; }
    rm -rf "$out/flow" "$out/db"
done

echo "database $db ($(stat -c %s "$db") bytes), $(grep -c '>' "$out/queries.fa") queries in" \
    "$chunks chunk(s), $shards shards, $cores cores, $runs run(s); $(wc -l <"$out/single.tsv")" \
    "lines of result"
# The medians of each label's wall and CPU (user + system) times, and the workflow's over the
# single search's. On a loaded machine the wall time mostly measures the wait for a core; the
# CPU time is the work done.
awk '{ wall[$1] = wall[$1] " " $2; cpu[$1] = cpu[$1] " " ($3 + $4)
       rss[$1] = $5 > rss[$1] ? $5 : rss[$1] }
    function median(list,    n, v, i, j, t) {
        n = split(substr(list, 2), v, " ")
        for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] + 0 < v[i] + 0) {
            t = v[i]; v[i] = v[j]; v[j] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END {
        for (label in wall) {
            w[label] = median(wall[label]); c[label] = median(cpu[label])
            printf "%-9s wall %7.1f s (runs:%s)  CPU %7.1f s  peak RSS %d MB\n", label,
                w[label], wall[label], c[label], rss[label] / 1024
        }
        if (w["single"] > 0 && c["single"] > 0)
            printf "workflow / single: wall %.2f, CPU %.2f\n", w["workflow"] / w["single"],
                c["workflow"] / c["single"]
    }' "$out/times.txt"
