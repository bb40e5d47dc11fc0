#!/usr/bin/env bash
# Local mode beside the default mode and BLAST, in three settings:
#  1. lambda: Debian's bowtie2 example reads (20,000 reads of the lambda phage genome, both files
#     read as single reads), four 1,000-base queries cut from the genome. Truth: the reads whose
#     span, as `bowtie2 --very-sensitive-local` maps them to the whole genome, overlaps a query's
#     region by 70 bases or more. Every tool reports a read when it has an alignment with at least
#     70 identical columns and 90 % identity (BLAST: nident and pident of any HSP).
#  2. long: long noisy reads simulated by pbsim (CLR model, accuracy 0.85-0.90, mean length
#     4,000, --difference-ratio 30:30:40, 8-fold coverage of a random 200 kb genome, seed 11),
#     read against read: QUERIES reads of 2-8 kb as queries against all reads. Truth: pairs whose
#     genome spans (from pbsim's MAF files) overlap by 200 bases or more. Varnelle
#     `--local --min-identity 75` (70 matches) beside `blastn -task megablast` with its defaults;
#     BLAST reports a read for any HSP of 200 columns or more.
#  3. speed: the 1 GB benchmark queries of /work/benchdata/search (or BENCH_DATA), each tool run
#     RUNS times, in the default mode and with --local; the median wall time counts.
#
# Usage: bench/query/local_bench.sh [BUILD_DIR]            (default build/perf-rel)
# Environment: OUT (work folder, default bench/out/local), PARTS ("lambda long speed"), RUNS
# (default 3), THREADS (default 2), QUERIES (long-read queries, default 25), BENCH_DATA.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/perf-rel}
out=${OUT:-bench/out/local}
parts=${PARTS:-"lambda long speed"}
runs=${RUNS:-3}
threads=${THREADS:-2}
queries=${QUERIES:-25}
benchData=${BENCH_DATA:-/work/benchdata/search}

missing=()
command -v blastn >/dev/null || missing+=(ncbi-blast+)
command -v bowtie2 >/dev/null || missing+=(bowtie2)
[ -d /usr/share/doc/bowtie2/examples/reads ] || missing+=(bowtie2-examples)
command -v pbsim >/dev/null || missing+=(pbsim)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >&2
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELLE_BUILD_TESTS=OFF \
        -DVARNELLE_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target varnelle-cli >/dev/null
cli=$(cd "$build/src/cli" && pwd)/varnelle-cli
mkdir -p "$out"
cd "$out"

# Reports of one tool: "query<TAB>read" lines, sorted and unique, compared with truth.tsv.
score() {
    local name=$1 found=$2
    python3 - "$name" "$found" <<'PYTHON'
import sys
name, found = sys.argv[1], sys.argv[2]
truth = {tuple(l.split("\t")) for l in open("truth.tsv").read().split("\n") if l}
got = {tuple(l.split("\t")) for l in open(found).read().split("\n") if l}
hit = len(truth & got)
print(f"| {name} | {hit:,} / {len(truth):,} | {100 * hit / len(truth):.1f} % | {len(got - truth)} |")
PYTHON
}

# Varnelle's reads per query from blast6 rows (qseqid sseqid).
varnelle_pairs() {
    "$cli" search -q -t "$threads" --format blast6 --columns "qseqid sseqid" "$@" | sort -u
}

if [[ " $parts " == *" lambda "* ]]; then
    mkdir -p lambda && pushd lambda >/dev/null
    ex=/usr/share/doc/bowtie2/examples
    zcat "$ex/reference/lambda_virus.fa.gz" >genome.fa
    # The reads of both files as single reads, named by file and number.
    for f in 1 2; do
        zcat "$ex/reads/reads_$f.fq.gz" |
            awk -v f=$f 'NR % 4 == 1 { print "@r" f "_" (NR + 3) / 4; next } { print }'
    done >reads.fq
    awk 'NR % 4 == 1 { print ">" substr($0, 2) } NR % 4 == 2 { print }' reads.fq >reads.fa
    python3 - <<'PYTHON'
seq = "".join(l.strip() for l in open("genome.fa") if not l.startswith(">"))
with open("queries.fa", "w") as f:
    for start in (4000, 16000, 28000, 40000):
        f.write(f">lq{start} {start + 1}-{start + 1000}\n{seq[start:start + 1000]}\n")
PYTHON
    bowtie2-build -q genome.fa genome >/dev/null
    bowtie2 --very-sensitive-local -p "$threads" -x genome -U reads.fq 2>/dev/null |
        python3 -c '
import re, sys
regions = [(f"lq{s}", s + 1, s + 1000) for s in (4000, 16000, 28000, 40000)]
for line in sys.stdin:
    if line.startswith("@"):
        continue
    f = line.split("\t")
    if int(f[1]) & 4:
        continue
    start = int(f[3])
    span = sum(int(n) for n, op in re.findall(r"(\d+)([MDN=X])", f[5]))
    for name, a, b in regions:
        if min(b, start + span - 1) - max(a, start) + 1 >= 70:
            print(f"{name}\t{f[0]}")
' | sort -u >truth.tsv
    makeblastdb -in reads.fa -dbtype nucl -out reads >/dev/null
    echo "| tool | found / truth | sensitivity | false hits |"
    echo "|---|---|---|---|"
    varnelle_pairs queries.fa reads.fa >varnelle.tsv
    score "Varnelle" varnelle.tsv
    varnelle_pairs --local queries.fa reads.fa >local.tsv
    score "Varnelle --local" local.tsv
    for task in megablast blastn; do
        blastn -task $task -query queries.fa -db reads -num_threads "$threads" \
            -max_target_seqs 1000000 -outfmt "6 qseqid sseqid pident nident" |
            awk '$3 >= 90 && $4 >= 70 { print $1 "\t" $2 }' | sort -u >blast-$task.tsv
        score "blastn -task $task" blast-$task.tsv
    done
    popd >/dev/null
fi

if [[ " $parts " == *" long "* ]]; then
    mkdir -p long && pushd long >/dev/null
    python3 - <<'PYTHON'
import random
random.seed(11)
with open("genome.fa", "w") as f:
    f.write(">g\n" + "".join(random.choice("ACGT") for _ in range(200000)) + "\n")
PYTHON
    model=$(dpkg -L pbsim | grep -m1 'model_qc_clr$')
    pbsim --data-type CLR --depth 8 --length-mean 4000 --accuracy-mean 0.875 \
        --accuracy-min 0.85 --accuracy-max 0.90 --difference-ratio 30:30:40 --seed 11 \
        --model_qc "$model" --prefix sim genome.fa >/dev/null 2>&1
    awk 'NR % 4 == 1 { print ">" substr($0, 2) } NR % 4 == 2 { print }' sim_0001.fastq >reads.fa
    QUERIES=$queries python3 - <<'PYTHON'
import os, random
# Genome spans from the MAF: the first "s" line (the genome's) of every block, in read order.
spans = []
first = False
for line in open("sim_0001.maf"):
    f = line.split()
    if f[:1] == ["a"]:
        first = True
    elif f[:1] == ["s"] and first:
        spans.append((int(f[2]), int(f[2]) + int(f[3])))
        first = False
names, seqs = [], []
for i, line in enumerate(open("reads.fa")):
    (names if i % 2 == 0 else seqs).append(line.strip().lstrip(">"))
random.seed(3)
picks = [i for i in range(len(seqs)) if 2000 <= len(seqs[i]) <= 8000]
picks = sorted(random.sample(picks, min(int(os.environ["QUERIES"]), len(picks))))
with open("queries.fa", "w") as f, open("truth.tsv", "w") as t:
    for q in picks:
        f.write(f">{names[q]}\n{seqs[q]}\n")
        for r in range(len(seqs)):
            if r != q and min(spans[q][1], spans[r][1]) - max(spans[q][0], spans[r][0]) >= 200:
                t.write(f"{names[q]}\t{names[r]}\n")
PYTHON
    makeblastdb -in reads.fa -dbtype nucl -out reads >/dev/null
    echo "| tool | found / truth | sensitivity | false hits |"
    echo "|---|---|---|---|"
    for identity in 90 75; do
        varnelle_pairs --min-identity $identity queries.fa reads.fa | awk '$1 != $2' >v$identity.tsv
        score "Varnelle --min-identity $identity" v$identity.tsv
        varnelle_pairs --local --min-identity $identity queries.fa reads.fa |
            awk '$1 != $2' >l$identity.tsv
        score "Varnelle --local --min-identity $identity" l$identity.tsv
    done
    for task in megablast blastn; do
        blastn -task $task -query queries.fa -db reads -num_threads "$threads" \
            -max_target_seqs 1000000 -outfmt "6 qseqid sseqid length" |
            awk '$1 != $2 && $3 >= 200 { print $1 "\t" $2 }' | sort -u >blast-$task.tsv
        score "blastn -task $task" blast-$task.tsv
    done
    popd >/dev/null
fi

if [[ " $parts " == *" speed "* ]]; then
    echo "| query | default (s) | --local (s) | ratio | hits default / local |"
    echo "|---|---|---|---|---|"
    for q in "$benchData"/q[0-9][0-9].fa; do
        name=$(basename "$q" .fa)
        for mode in default local; do
            flag=()
            [ $mode = local ] && flag=(--local)
            for ((r = 0; r < runs; ++r)); do
                /usr/bin/time -f %e -o time.txt "$cli" search -q -t "$threads" "${flag[@]}" \
                    --format blast6 -o $mode.b6 "$q" "$benchData/reads-1g.fa"
                cat time.txt
            done | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }' >$mode.time
            wc -l <$mode.b6 >$mode.hits
        done
        awk -v n="$name" -v d="$(cat default.time)" -v l="$(cat local.time)" \
            -v hd="$(cat default.hits)" -v hl="$(cat local.hits)" \
            'BEGIN { printf "| %s | %.2f | %.2f | %.2f | %d / %d |\n", n, d, l, l / d, hd, hl }'
    done
fi
