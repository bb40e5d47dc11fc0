#!/usr/bin/env bash
# Search speed, memory and recall of Varnelle beside megablast and minimap2, on seeded reads of
# one random genome: 150-base reads with 1 % errors, databases of 100 MB, 1 GB and 2.2 GB (about
# 10-, 90- and 200-fold coverage of an 8.7 Mbase genome; the last crosses 2 GiB), five queries each
# of 500, 2,000 and 5,000 bases cut from the genome with 3 % substitutions, and a negative control:
# a random 2,000-base query that matches nothing. With LONG=1 also long noisy reads simulated by
# pbsim (CLR model, 10-fold coverage of the same genome, mean length 5,000, accuracy 0.95 and 0.90,
# --difference-ratio 30:30:40 --seed 7) searched with the same queries, at the default identity
# and at --min-identity 80.
#
# Usage: bench/query/search_bench.sh [BUILD_DIR]            (default build/perf-rel)
# Environment: OUT (data folder, default bench/out/search), SIZES ("100m 1g"; also "2.2g"), RUNS
# (timed runs per query and tool, default 3; the median counts), MM_RUNS (for minimap2, default 1;
# 0 skips it), THREADS (threads of both Varnelle and megablast, default 2), T1=1 (also time
# Varnelle with one thread on the 5,000-base queries), COLD=1 (as root: drop the page cache before
# every run of either tool), LONG=1 (the long-read sets), CLEAN=1 (delete the generated data at
# the end), BIG_TMP (the folder under which the 2.2 GB set, its index and its BLAST database are
# made, default TMPDIR or /tmp; they need about 7 GB, which is checked first, and are deleted
# when the script ends).
#
# Indexes are built first (not timed), the page cache is warmed, and every run is a fresh
# process timed by /usr/bin/time: wall time from start to exit, CPU time, peak resident memory.
# Tools: Varnelle with its defaults (70 matches, 90 % identity) on THREADS threads,
# `blastn -task megablast -perc_identity 90 -outfmt 6 -num_threads THREADS` (-max_target_seqs
# 1000000 so that it reports every read, not its default 500), and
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
threads=${THREADS:-2}

[ "${COLD:-0}" != 1 ] || [ "$(id -u)" -eq 0 ] || { echo "COLD=1 needs root" >&2; exit 2; }

# The 2.2 GB set lives in a temporary folder of its own, deleted at the end.
bigDir=""
if [[ " $sizes " == *" 2.2g "* ]]; then
    bigRoot=${BIG_TMP:-${TMPDIR:-/tmp}}
    free=$(df --output=avail -B1M "$bigRoot" | tail -1)
    if [ "$free" -lt 7000 ]; then
        echo "the 2.2 GB set needs about 7,000 MB in $bigRoot, which has $free MB free" >&2
        exit 2
    fi
    bigDir=$(mktemp -d "$bigRoot/varnelle-search-2.2g.XXXXXX")
    trap 'rm -rf "$bigDir"' EXIT
    mkdir -p "$bigDir/blast"
fi
# The folder that holds the reads of a size, their index and, in blast/, their BLAST database.
dirOf() {
    if [ "$1" = 2.2g ] && [ -n "$bigDir" ]; then echo "$bigDir"; else echo "$out"; fi
}

# ---- tools
missing=()
command -v blastn >/dev/null && command -v makeblastdb >/dev/null || missing+=(ncbi-blast+)
[ "$mmRuns" -eq 0 ] || command -v minimap2 >/dev/null || missing+=(minimap2)
[ "${LONG:-0}" != 1 ] || command -v pbsim >/dev/null || missing+=(pbsim)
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
    2.2g) bytes=2200000000 ;;
    *) echo "unknown size $size (100m, 1g or 2.2g)" >&2; exit 2 ;;
    esac
    dir=$(dirOf "$size")
    db=$dir/reads-$size.fa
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
    if [ ! -f "$dir/reads-$size.kvidx" ] || [ "$dir/reads-$size.kvidx" -ot "$db" ]; then
        echo "Indexing $db" >&2
        printf '>warm\nACGTACGTACGTACGT\n' >"$out/warm.fa"
        "$searchRun" "$out/warm.fa" "$db" >/dev/null
    fi
    if [ ! -f "$dir/blast/reads-$size.done" ]; then
        echo "makeblastdb $db" >&2
        makeblastdb -in "$db" -dbtype nucl -parse_seqids -out "$dir/blast/reads-$size" >/dev/null
        touch "$dir/blast/reads-$size.done"
    fi
done
# The negative control: random bases of another seed, found in no read.
if [ ! -f "$out/control.fa" ]; then
    "$genReads" --size 2100 --read-length 2000 --seed 1234 -o "$out/control-raw.fa"
    { echo ">control_1 len=2000"; sed -n 2p "$out/control-raw.fa"; } >"$out/control.fa"
fi
cat "$out/queries.fa" "$out/control.fa" >"$out/all-queries.fa"
awk -v dir="$out" '/^>/ { n++; file = sprintf("%s/q%02d.fa", dir, n) } { print > file }' \
    "$out/all-queries.fa"
queries=$(grep -c '^>' "$out/all-queries.fa")

# Long reads of the same genome (its queries prove it is the same).
longSets=()
if [ "${LONG:-0}" = 1 ]; then
    printf '>warm\nACGTACGTACGTACGT\n' >"$out/warm.fa"
    if [ ! -f "$out/genome.fa" ]; then
        "$genReads" --size 1000 "${common[@]}" --genome "$out/genome.fa" \
            --queries "$out/queries-genome.fa" -o "$out/genome-reads.fa"
        cmp -s "$out/queries.fa" "$out/queries-genome.fa" || { echo "genome differs" >&2; exit 1; }
    fi
    for accuracy in 0.95 0.90; do
        set=long${accuracy#0.}
        longSets+=("$set")
        if [ ! -f "$out/$set.fq" ]; then
            echo "pbsim $set" >&2
            (cd "$out" && pbsim --data-type CLR --depth 10 --length-mean 5000 \
                --accuracy-mean $accuracy --difference-ratio 30:30:40 --seed 7 \
                --model_qc /usr/share/pbsim/models/model_qc_clr --prefix "$set" genome.fa >/dev/null)
            mv "$out/${set}_0001.fastq" "$out/$set.fq"
            mv "$out/${set}_0001.maf" "$out/$set.maf"
            rm -f "$out/${set}_0001.ref"
        fi
        if [ ! -f "$out/$set.kvidx" ] || [ "$out/$set.kvidx" -ot "$out/$set.fq" ]; then
            "$searchRun" "$out/warm.fa" "$out/$set.fq" >/dev/null
        fi
        if [ ! -f "$out/blast/$set.done" ]; then
            sed -n '1~4s/^@/>/p;2~4p' "$out/$set.fq" >"$out/$set.fa"
            makeblastdb -in "$out/$set.fa" -dbtype nucl -parse_seqids -out "$out/blast/$set" \
                >/dev/null
            touch "$out/blast/$set.done"
        fi
    done
fi

# ---- runs
results=$out/runs/results.tsv
: >"$results"
timed() { # tool size query run command...
    local tool=$1 size=$2 query=$3 run=$4
    shift 4
    if [ "${COLD:-0}" = 1 ]; then
        sync
        echo 3 >/proc/sys/vm/drop_caches
    fi
    /usr/bin/time -o "$out/runs/time.txt" -f "%e %U %S %M" "$@"
    echo "$tool $size $query $run $(cat "$out/runs/time.txt")" >>"$results"
}
for size in $sizes; do
    dir=$(dirOf "$size")
    db=$dir/reads-$size.fa
    cat "$db" "$dir/reads-$size.kvidx" "$dir/blast/reads-$size".* >/dev/null # warm cache
    for q in $(seq -f %02g 1 "$queries"); do
        echo "Searching $size query $q" >&2
        for run in $(seq 1 "$runs"); do
            timed varnelle "$size" "$q" "$run" "$searchRun" -t "$threads" \
                --names "$out/runs/varnelle-$size-$q.txt" "$out/q$q.fa" "$db" >/dev/null
            timed megablast "$size" "$q" "$run" blastn -task megablast -perc_identity 90 -outfmt 6 \
                -max_target_seqs 1000000 -num_threads "$threads" -query "$out/q$q.fa" \
                -db "$dir/blast/reads-$size" -out "$out/runs/megablast-$size-$q.tsv"
            if [ "${T1:-0}" = 1 ] && grep -q 'len=5000' "$out/q$q.fa"; then
                timed varnelle-t1 "$size" "$q" "$run" "$searchRun" -t 1 "$out/q$q.fa" "$db" \
                    >/dev/null
            fi
        done
        for run in $(seq 1 "$mmRuns"); do
            timed minimap2 "$size" "$q" "$run" sh -c \
                "minimap2 -c -x sr '$out/q$q.fa' '$db' >'$out/runs/minimap2-$size-$q.paf' 2>/dev/null"
        done
    done
done
# Long reads: all queries in one file, as a user would search them.
for set in "${longSets[@]}"; do
    cat "$out/$set.fq" "$out/$set.kvidx" "$out/blast/$set".* >/dev/null
    for run in $(seq 1 "$runs"); do
        echo "Searching $set" >&2
        timed varnelle "$set" 90 "$run" "$searchRun" -t "$threads" \
            --names "$out/runs/varnelle-$set-90.txt" "$out/queries.fa" "$out/$set.fq" >/dev/null
        timed varnelle "$set" 80 "$run" "$searchRun" -t "$threads" --min-identity 80 \
            --names "$out/runs/varnelle-$set-80.txt" "$out/queries.fa" "$out/$set.fq" >/dev/null
        timed megablast "$set" 90 "$run" blastn -task megablast -perc_identity 90 -outfmt 6 \
            -max_target_seqs 1000000 -num_threads "$threads" -query "$out/queries.fa" \
            -db "$out/blast/$set" -out "$out/runs/megablast-$set-90.tsv"
    done
done

# ---- table
python3 - "$out" "$sizes" "${longSets[*]}" "$threads" "$bigDir" <<'EOF'
import bisect, collections, re, statistics, sys

out, sizes, longSets, threads_ = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4]
bigDir = sys.argv[5]
def dirOf(size):
    return bigDir if size == "2.2g" and bigDir else out
queries = []  # (name, origin or None for the control, length)
for line in open(f"{out}/all-queries.fa"):
    if line.startswith(">"):
        m = re.match(r">(\S+)(?: origin=(\d+))? len=(\d+)", line)
        origin = int(m.group(2)) if m.group(2) else None
        queries.append((m.group(1), origin, int(m.group(3))))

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
head = f"{'db':>5} {'reads':>9} {'qlen':>5} {'tool':>11} {'time s':>7} {'cpu s':>6} {'peak MB':>8} " \
       f"{'hits':>6} {'true':>6} {'found':>6} {'recall':>7}"
print(head)
print("-" * len(head))
summary = {}
for size in sizes:
    readCount = 0
    starts = []
    for line in open(f"{dirOf(size)}/reads-{size}.fa"):
        if line.startswith(">"):
            readCount += 1
            m = re.search(r"origin=(\d+)", line)
            starts.append((int(m.group(1)), line[1:].split()[0]))
    starts.sort()
    originsOnly = [s for s, _ in starts]
    truth = {}
    for i, (name, origin, length) in enumerate(queries, 1):
        if origin is None:
            truth[i] = set()
            continue
        # A read [s, s + 149] overlaps [origin, origin + length - 1] by 70 or more.
        lo = bisect.bisect_left(originsOnly, origin + 70 - 150)
        hi = bisect.bisect_right(originsOnly, origin + length - 70)
        truth[i] = {starts[k][1] for k in range(lo, hi)}
    kinds = [(length, [i for i, q in enumerate(queries, 1) if q[2] == length and q[1]])
             for length in sorted({q[2] for q in queries if q[1]})]
    kinds.append(("ctrl", [i for i, q in enumerate(queries, 1) if q[1] is None]))
    for length, ids in kinds:
        for tool in ("varnelle", "varnelle-t1", "megablast", "minimap2"):
            per = [runs[(tool, size, i)] for i in ids if runs[(tool, size, i)]]
            if not per:
                continue
            wall = statistics.median(statistics.median(r[0] for r in p) for p in per)
            cpu = statistics.median(statistics.median(r[1] for r in p) for p in per)
            rss = max(max(r[2] for r in p) for p in per) / 1024
            hits = trueCount = hit = 0
            for i in ids:
                reads = found(tool, size, i) if tool != "varnelle-t1" else set()
                hits += len(reads)
                trueCount += len(truth[i])
                hit += len(reads & truth[i])
            summary[(size, length, tool)] = (wall, rss)
            print(f"{size:>5} {readCount:>9} {length:>5} {tool:>11} {wall:>7.2f} {cpu:>6.2f} "
                  f"{rss:>8.0f} {hits / len(ids):>6.0f} {trueCount / len(ids):>6.0f} "
                  f"{hit / len(ids):>6.0f} {100 * hit / max(trueCount, 1):>6.1f}%")
    limit = 300 + 8 * readCount / 1e6
    peak = max(v[1] for k, v in summary.items() if k[0] == size and k[2] == "varnelle")
    print(f"{size:>5}: Varnelle peak {peak:.0f} MB, limit 300 MB + 8 B x {readCount} reads = "
          f"{limit:.0f} MB")
print("(hits, true, found: reads per query, averaged over the queries of a length)")
# Targets: Varnelle / megablast at most 0.2 for 500 bases, 0.5 for 2,000, 1.0 for 5,000 and 0.5
# for the control; no worse than linear growth from 1 GB to 2.2 GB; two threads at most 0.55 of
# one on the 5,000-base queries.
targets = {500: 0.2, 2000: 0.5, 5000: 1.0, "ctrl": 0.5}
def verdict(ok):
    return "met" if ok else "MISSED"
for (size, length, tool), (wall, rss) in sorted(summary.items(), key=str):
    if tool != "varnelle" or (size, length, "megablast") not in summary:
        continue
    blast = summary[(size, length, "megablast")][0]
    ratio = wall / max(blast, 1e-9)
    print(f"{size:>5} {length:>5}: Varnelle {wall:.2f} s, megablast {blast:.2f} s, ratio "
          f"{ratio:.2f} (target <= {targets[length]}: {verdict(ratio <= targets[length])})")
    one = summary.get((size, length, "varnelle-t1"))
    if one:
        print(f"{size:>5} {length:>5}: {threads_} threads / 1 thread = {wall / one[0]:.2f} "
              f"(target <= 0.55: {verdict(wall / one[0] <= 0.55)})")
if "1g" in sizes and "2.2g" in sizes:
    for length in targets:
        if ("1g", length, "varnelle") in summary and ("2.2g", length, "varnelle") in summary:
            growth = summary[("2.2g", length, "varnelle")][0] / summary[("1g", length, "varnelle")][0]
            print(f"{length:>5}: time 2.2 GB / 1 GB = {growth:.2f} (target <= 2.4: "
                  f"{verdict(growth <= 2.4)})")

# Long reads: time and sensitivity (reads whose true span overlaps a query's region by 200 bases
# or more, from pbsim's alignment file).
for longSet in longSets:
    spans = {}
    block = []
    for line in open(f"{out}/{longSet}.maf"):
        if line.startswith("s "):
            block.append(line.split())
            if len(block) == 2:
                ref, read = block
                # s NAME START SIZE STRAND SOURCE-SIZE TEXT (the genome's name has blanks)
                spans[read[1]] = (int(ref[-5]) + 1, int(ref[-5]) + int(ref[-4]))
                block = []
    truth = collections.defaultdict(set)
    for name, origin, length in queries:
        if origin is None:
            continue
        for read, (lo, hi) in spans.items():
            if min(hi, origin + length - 1) - max(lo, origin) + 1 >= 200:
                truth[name].add(read)
    total = sum(len(v) for v in truth.values())
    blast = statistics.median(r[0] for r in runs[("megablast", longSet, 90)])
    for tool, label in (("varnelle", 90), ("varnelle", 80), ("megablast", 90)):
        times = runs[(tool, longSet, label)]
        wall = statistics.median(r[0] for r in times)
        pairs = set()
        path = f"{out}/runs/{tool}-{longSet}-{label}." + ("txt" if tool == "varnelle" else "tsv")
        for line in open(path):
            fields = line.split("\t")
            pairs.add((fields[0].split()[0], fields[1].split()[0]))
        found = sum(1 for q, r in pairs if r in truth[q])
        other = len(pairs) - found
        ratio = wall / max(blast, 1e-9)
        text = f" ratio {ratio:.2f} (target <= 2: {verdict(ratio <= 2)})" if tool == "varnelle" else ""
        print(f"{longSet} {tool} identity {label}: {wall:.2f} s, sensitivity "
              f"{100 * found / max(total, 1):.1f} %, {other} other hits (overlap under 200 b){text}")
EOF

if [ "${CLEAN:-0}" = 1 ]; then
    rm -rf "$out"
fi
