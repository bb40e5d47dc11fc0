#!/usr/bin/env bash
# End-to-end tests of `varnelle-cli search --format sam`: samtools reads, sorts, indexes and
# measures the depth of the result, and every record agrees with the hits it stands for.
# Usage: sam_test.sh VARNELLE_CLI TEST_DATA_FOLDER
set -u
cli=$1
data=$2

if ! command -v samtools >/dev/null; then
    echo "SKIP: samtools is missing (see scripts/deps)" >&2
    exit 0
fi

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$data/search/reads.fa" "$data/search/queries.fa" .
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# The same reads as FASTQ, each base with its own quality (by position, so reversal shows).
awk '/^>/ { name = substr($0, 2); next }
     { q = ""; for (i = 0; i < length($0); i++) q = q sprintf("%c", 33 + i % 41)
       print "@" name; print $0; print "+"; print q }' reads.fa >reads_q.fq

for database in reads.fa reads_q.fq; do
    "$cli" search -q --format sam -o hits.sam queries.fa "$database" ||
        fail "$database: sam search failed"
    "$cli" search -q --format blast6 --columns "qseqid sseqid qstart qseq sseq sstrand" \
        -o hits.b6 queries.fa "$database" || fail "$database: blast6 search failed"
    # samtools accepts it at every step, without a warning.
    samtools view -b -o hits.bam hits.sam 2>err.txt && [ ! -s err.txt ] ||
        fail "$database: samtools view: $(cat err.txt)"
    samtools sort -o sorted.bam hits.bam 2>err.txt && [ ! -s err.txt ] ||
        fail "$database: samtools sort: $(cat err.txt)"
    samtools index sorted.bam 2>err.txt && [ ! -s err.txt ] ||
        fail "$database: samtools index: $(cat err.txt)"
    samtools depth -a sorted.bam >depth.txt 2>err.txt && [ ! -s err.txt ] ||
        fail "$database: samtools depth: $(cat err.txt)"
    grep -q $'^@PG\tID:varnelle-cli\t.*\tCL:.*search -q --format sam -o hits.sam queries.fa' \
        hits.sam || fail "$database: no @PG line with the command line"

    python3 - "$database" <<'PYTHON' || fail "$database: the SAM records do not match the hits"
import re
import sys

database = sys.argv[1]
problems = []


def check(condition, text):
    if not condition:
        problems.append(text)


def fasta(name):
    records, current = {}, None
    for line in open(name):
        line = line.rstrip("\n")
        if line.startswith(">"):
            current = line[1:].split()[0]
            records[current] = ""
        else:
            records[current] += line
    return records


def complement(text):
    return text[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


queries = fasta("queries.fa")
qualities = {}
if database.endswith(".fq"):
    lines = open(database).read().split("\n")
    for i in range(0, len(lines) - 3, 4):
        qualities[lines[i][1:].split()[0]] = lines[i + 3]
header = [l.rstrip("\n").split("\t") for l in open("hits.sam") if l.startswith("@SQ")]
check([(h[1], h[2]) for h in header] == [(f"SN:{n}", f"LN:{len(s)}") for n, s in queries.items()],
      f"@SQ lines {header}")
records = [l.rstrip("\n").split("\t") for l in open("hits.sam") if not l.startswith("@")]
reads = fasta("reads.fa")
hits = [l.rstrip("\n").split("\t") for l in open("hits.b6")]
check(len(records) == len(hits) > 10, f"{len(records)} SAM records for {len(hits)} hits")

# Expected depth: every query base facing a read base (not a gap) in a hit.
depth = {(name, i + 1): 0 for name, seq in queries.items() for i in range(len(seq))}
for record, (qname, sname, qstart, qseq, sseq, strand) in zip(records, hits):
    rname, flag, ref, pos, mapq, cigar = record[:6]
    seq, qual = record[9:11]
    tags = dict(t.split(":", 1) for t in record[11:])
    check((rname, ref, int(flag), mapq) == (sname, qname, 16 if strand == "minus" else 0, "255"),
          f"fields of {record[:5]} for {sname} on {qname} ({strand})")
    check(int(pos) == int(qstart), f"{sname}: position {pos}, expected {qstart}")
    # The CIGAR replayed against the query and the read gives back the hit's alignment.
    reference, r, q = queries[qname], 0, int(pos) - 1
    aligned_q, aligned_s, edits = "", "", 0
    ops = re.findall(r"(\d+)([=XIDS])", cigar)
    check("".join(n + o for n, o in ops) == cigar, f"{sname}: CIGAR {cigar}")
    for count, op in ops:
        for _ in range(int(count)):
            if op == "S":
                r += 1
                continue
            a = reference[q] if op != "I" else "-"
            b = seq[r] if op != "D" else "-"
            check(op != "=" or a == b, f"{sname}: '=' on {a}/{b}")
            check(op != "X" or a != b, f"{sname}: 'X' on {a}/{b}")
            edits += op != "="
            aligned_q += a
            aligned_s += b
            q += op != "I"
            r += op != "D"
    check(r == len(seq), f"{sname}: the CIGAR covers {r} of {len(seq)} read bases")
    check((aligned_q, aligned_s) == (qseq, sseq), f"{sname}: the CIGAR gives another alignment")
    check(tags.get("NM") == f"i:{edits}", f"{sname}: NM {tags.get('NM')}, expected {edits}")
    check("ZI" in tags and "ZM" in tags, f"{sname}: no ZI/ZM tags")
    check(seq == (complement(reads[sname]) if flag == "16" else reads[sname]),
          f"{sname}: SEQ is not the read as aligned")
    want = qualities.get(sname, "*")
    want = want[::-1] if flag == "16" else want
    check(qual == want, f"{sname}: QUAL {qual[:20]}..., expected {want[:20]}...")
    position = int(pos)
    for a, b in zip(qseq, sseq):
        if a != "-":
            depth[(qname, position)] += b != "-"
            position += 1
got = {}
for line in open("depth.txt"):
    name, position, count = line.split()
    got[(name, int(position))] = int(count)
check(got == depth, "samtools depth differs from the hits: " + str(
    sorted((k, got.get(k), depth.get(k)) for k in set(got) | set(depth)
           if got.get(k) != depth.get(k))[:5]))
check(any(v > 1 for v in depth.values()), "the test data should give overlapping hits")

for problem in problems:
    print("FAIL:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
PYTHON
done

[ $failures -eq 0 ] || exit 1
echo "all SAM checks passed"
