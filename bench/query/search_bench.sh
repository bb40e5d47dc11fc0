#!/usr/bin/env bash
# Search speed, memory and recall of Varnelle beside megablast and minimap2, on seeded reads of
# one random genome: 150-base reads with 1 % errors, a 100 MB and a 1 GB database (about 10-fold
# and 90-fold coverage of an 8.7 Mbase genome), and five queries each of 500, 2,000 and 5,000
# bases cut from the genome with 3 % substitutions.
#
# Usage: bench/query/search_bench.sh [BUILD_DIR]            (default build/perf-rel)
# Environment: OUT (data folder, default bench/out/search), SIZES ("100m 1g"), RUNS (timed runs
# per query and tool, default 3; the median counts), MM_RUNS (for minimap2, default 1),
# CLEAN=1 (delete the generated data at the end).
#
# Indexes are built first (not timed), the page cache is warmed, and every run is a fresh
# process timed by /usr/bin/time: wall time from start to exit, CPU time, peak resident memory.
# Tools as the issue states them: Varnelle with its defaults (70 matches, 90 % identity, one
# worker thread per core), `blastn -task megablast -perc_identity 90 -outfmt 6` (one thread;
# -max_target_seqs 1000000 so that it reports every read, not its default 500), and
# `minimap2 -c -x sr QUERY READS` (reads mapped to the query, its default 3 threads).
# Recall: of the reads that overlap the query's region of the genome by 70 bases or more
# (known from the read and query names), the share that a tool reports.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/perf-rel}
out=${OUT:-bench/out/search}
sizes=${SIZES:-"100m 1g"}
runs=${RUNS:-3}
mmRuns=${MM_RUNS:-1}

# ---- tools
missing=()
command -v blastn >/dev/null && command -v makeblastdb >/dev/null || missing+=(ncbi-blast+)
command -v minimap2 >/dev/null || missing+=(minimap2)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}" >&2
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >&2
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELLE_BUILD_TESTS=OFF \
        -DVARNELLE_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target gen_reads search_run >/dev/null
genReads=$build/bench/sequence/gen_reads
searchRun=$build/bench/query/search_run

# ---- data
mkdir -p "$out/blast" "$out/runs"
genome=8700000
common=(--genome-size $genome --error-rate 0.01 --query-lengths 500,2000,5000 --query-count 5
        --query-mutation-rate 0.03 --seed 7)
for size in $sizes; do
    case $size in
    100m) bytes=100000000 ;;
    1g) bytes=1000000000 ;;
    *) echo "unknown size $size (100m or 1g)" >&2; exit 2 ;;
    esac
    db=$out/reads-$size.fa
    if [ ! -f "$db" ]; then
        echo "Generating $db" >&2
        "$genReads" --size $bytes "${common[@]}" --queries "$out/queries-$size.fa" -o "$db"
    fi
    # The same seed gives the same genome and queries for every size.
    if [ -f "$out/queries.fa" ]; then
        cmp -s "$out/queries.fa" "$out/queries-$size.fa" || { echo "queries differ" >&2; exit 1; }
    else
        cp "$out/queries-$size.fa" "$out/queries.fa"
    fi
    if [ ! -f "$out/reads-$size.kvidx" ] || [ "$out/reads-$size.kvidx" -ot "$db" ]; then
        echo "Indexing $db" >&2
        printf '>warm\nACGTACGTACGTACGT\n' >"$out/warm.fa"
        "$searchRun" "$out/warm.fa" "$db" >/dev/null
    fi
    if [ ! -f "$out/blast/reads-$size.done" ]; then
        echo "makeblastdb $db" >&2
        makeblastdb -in "$db" -dbtype nucl -parse_seqids -out "$out/blast/reads-$size" >/dev/null
        touch "$out/blast/reads-$size.done"
    fi
done
awk -v dir="$out" '/^>/ { n++; file = sprintf("%s/q%02d.fa", dir, n) } { print > file }' \
    "$out/queries.fa"
queries=$(grep -c '^>' "$out/queries.fa")

# ---- runs
results=$out/runs/results.tsv
: >"$results"
timed() { # tool size query run command...
    local tool=$1 size=$2 query=$3 run=$4
    shift 4
    /usr/bin/time -o "$out/runs/time.txt" -f "%e %U %S %M" "$@"
    echo "$tool $size $query $run $(cat "$out/runs/time.txt")" >>"$results"
}
for size in $sizes; do
    db=$out/reads-$size.fa
    cat "$db" "$out/reads-$size.kvidx" "$out/blast/reads-$size".* >/dev/null # warm cache
    for q in $(seq -f %02g 1 "$queries"); do
        echo "Searching $size query $q" >&2
        for run in $(seq 1 "$runs"); do
            timed varnelle "$size" "$q" "$run" "$searchRun" --names "$out/runs/varnelle-$size-$q.txt" \
                "$out/q$q.fa" "$db" >/dev/null
            timed megablast "$size" "$q" "$run" blastn -task megablast -perc_identity 90 -outfmt 6 \
                -max_target_seqs 1000000 -query "$out/q$q.fa" -db "$out/blast/reads-$size" \
                -out "$out/runs/megablast-$size-$q.tsv"
        done
        for run in $(seq 1 "$mmRuns"); do
            timed minimap2 "$size" "$q" "$run" sh -c \
                "minimap2 -c -x sr '$out/q$q.fa' '$db' >'$out/runs/minimap2-$size-$q.paf' 2>/dev/null"
        done
    done
done

# ---- table
python3 - "$out" "$sizes" <<'EOF'
import bisect, collections, re, statistics, sys

out, sizes = sys.argv[1], sys.argv[2].split()
queries = []  # (name, origin, length)
for line in open(f"{out}/queries.fa"):
    if line.startswith(">"):
        m = re.match(r">(\S+) origin=(\d+) len=(\d+)", line)
        queries.append((m.group(1), int(m.group(2)), int(m.group(3))))

runs = collections.defaultdict(list)  # (tool, size, query) -> [(wall, cpu, rss)]
for line in open(f"{out}/runs/results.tsv"):
    tool, size, q, run, wall, user, system, rss = line.split()
    runs[(tool, size, int(q))].append((float(wall), float(user) + float(system), int(rss)))

def found(tool, size, q):
    name = f"{out}/runs/{tool}-{size}-{q:02d}"
    reads = set()
    if tool == "varnelle":
        for line in open(name + ".txt"):
            reads.add(line.split("\t")[1].split()[0])
    elif tool == "megablast":
        for line in open(name + ".tsv"):
            reads.add(line.split("\t")[1])
    else:
        for line in open(name + ".paf"):
            reads.add(line.split("\t")[0])
    return reads

print(f"Search benchmark: {len(queries)} queries, median of the timed runs per query, wall time of "
      "the whole process, warm page cache. The machine has 2 cores shared with other work: "
      "times are noisy.")
head = f"{'db':>5} {'reads':>9} {'qlen':>5} {'tool':>9} {'time s':>7} {'cpu s':>6} {'peak MB':>8} " \
       f"{'hits':>6} {'true':>6} {'found':>6} {'recall':>7}"
print(head)
print("-" * len(head))
summary = {}
for size in sizes:
    readCount = 0
    starts = []
    for line in open(f"{out}/reads-{size}.fa"):
        if line.startswith(">"):
            readCount += 1
            m = re.search(r"origin=(\d+)", line)
            starts.append((int(m.group(1)), line[1:].split()[0]))
    starts.sort()
    originsOnly = [s for s, _ in starts]
    truth = {}
    for i, (name, origin, length) in enumerate(queries, 1):
        # A read [s, s + 149] overlaps [origin, origin + length - 1] by 70 or more.
        lo = bisect.bisect_left(originsOnly, origin + 70 - 150)
        hi = bisect.bisect_right(originsOnly, origin + length - 70)
        truth[i] = {starts[k][1] for k in range(lo, hi)}
    for length in sorted({q[2] for q in queries}):
        ids = [i for i, q in enumerate(queries, 1) if q[2] == length]
        for tool in ("varnelle", "megablast", "minimap2"):
            per = [runs[(tool, size, i)] for i in ids if runs[(tool, size, i)]]
            if not per:
                continue
            wall = statistics.median(statistics.median(r[0] for r in p) for p in per)
            cpu = statistics.median(statistics.median(r[1] for r in p) for p in per)
            rss = max(max(r[2] for r in p) for p in per) / 1024
            hits = trueCount = hit = 0
            for i in ids:
                reads = found(tool, size, i)
                hits += len(reads)
                trueCount += len(truth[i])
                hit += len(reads & truth[i])
            summary[(size, length, tool)] = (wall, rss)
            print(f"{size:>5} {readCount:>9} {length:>5} {tool:>9} {wall:>7.2f} {cpu:>6.2f} "
                  f"{rss:>8.0f} {hits / len(ids):>6.0f} {trueCount / len(ids):>6.0f} "
                  f"{hit / len(ids):>6.0f} {100 * hit / max(trueCount, 1):>6.1f}%")
    limit = 300 + 8 * readCount / 1e6
    peak = max(v[1] for k, v in summary.items() if k[0] == size and k[2] == "varnelle")
    print(f"{size:>5}: Varnelle peak {peak:.0f} MB, limit 300 MB + 8 B x {readCount} reads = "
          f"{limit:.0f} MB")
print("(hits, true, found: reads per query, averaged over the queries of a length)")
targets = {500: ("at least 2x faster than", 2.0), 2000: ("no slower than", 1.0),
           5000: ("within 3x", 1 / 3)}
for (size, length, tool), (wall, rss) in sorted(summary.items()):
    if tool != "varnelle" or (size, length, "megablast") not in summary:
        continue
    blast = summary[(size, length, "megablast")][0]
    text, factor = targets.get(length, ("", 0))
    verdict = "met" if blast / max(wall, 1e-9) >= factor else "MISSED"
    print(f"{size:>5} {length:>5}: Varnelle {wall:.2f} s, megablast {blast:.2f} s, Varnelle takes "
          f"{wall / max(blast, 1e-9):.2f}x the time (target: {text} megablast: {verdict})")
EOF

if [ "${CLEAN:-0}" = 1 ]; then
    rm -rf "$out"
fi
