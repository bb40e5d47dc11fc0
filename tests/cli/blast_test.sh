#!/usr/bin/env bash
# End-to-end tests of the BLAST tables of `varnelle-cli search` (--format blast6 and blast7,
# --columns), read by a real consumer: Biopython's BLAST tabular parser.
# Usage: blast_test.sh VARNELLE_CLI TEST_DATA_FOLDER
set -u
cli=$1
data=$2

# Debian's Python, which has Biopython (a python3 earlier on the PATH may not).
python=/usr/bin/python3
if ! "$python" -c 'import Bio.SearchIO' 2>/dev/null; then
    echo "SKIP: Biopython is missing (python3-biopython, see scripts/deps)" >&2
    exit 0
fi

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$data/search/reads.fa" "$data/search/queries.fa" .
# A third query that matches nothing: its comment block has no "# Fields:" line.
printf '>nothing here\n%s\n' "$(printf 'ACGT%.0s' {1..30})" >>queries.fa
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
search() {
    "$cli" search -q "$@" queries.fa reads.fa
}

search --format tsv -o hits.tsv || fail "tsv search failed"
search --format blast6 -o hits.b6 || fail "blast6 search failed"
search --format blast7 -o hits.b7 || fail "blast7 search failed"
all="qseqid sseqid pident length mismatch gapopen qstart qend sstart send evalue bitscore qlen"
all+=" slen nident gaps sstrand qseq sseq"
search --format blast6 --columns "$all matches identity recordpos seqid" -o all.b6 ||
    fail "blast6 with every column failed"
search --format blast7 --columns "sseqid,evalue,qseqid , sstrand" -o custom.b7 ||
    fail "blast7 with a custom column list failed"

# The checks: Biopython reads each table with its defaults (or the columns named by fields=),
# the values agree with the tsv of the same search, and the scores follow the stated scoring.
"$python" -W ignore - "$all" <<'PYTHON' || fail "the BLAST tables do not read as expected (see above)"
import math
import sys

from Bio import SearchIO

problems = []


def check(condition, text):
    if not condition:
        problems.append(text)


def rows(name):
    with open(name) as f:
        return [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]


tsv = rows("hits.tsv")
b6 = rows("hits.b6")
b7 = rows("hits.b7")
wide = rows("all.b6")
check(len(tsv) > 10, f"only {len(tsv)} tsv hits: the test needs more")
check(b6 == b7, "blast6 and blast7 rows differ")
check(all(len(r) == 12 for r in b6), "a blast6 row without exactly 12 columns")
# The first ten BLAST columns are the tsv's; the tsv's identity is BLAST's pident as well.
check([r[:10] for r in b6] == [r[:10] for r in tsv], "blast6 columns 1-10 differ from the tsv")

# Bit score and E-value from megablast's scoring: +1, -2, 2.5 a gap column, lambda 1.28, K 0.46,
# search space query length x bases of the database.
database_bases = 0
with open("reads.fa") as f:
    database_bases = sum(len(line.strip()) for line in f if not line.startswith(">"))
columns = sys.argv[1].split() + ["matches", "identity", "recordpos", "seqid"]
for row, t in zip(wide, tsv):
    v = dict(zip(columns, row))
    length, nident, mismatch, gaps = (int(v[k]) for k in ("length", "nident", "mismatch", "gaps"))
    check(nident + mismatch + gaps == length, f"columns do not add up: {v}")
    qseq, sseq = v["qseq"], v["sseq"]
    check(len(qseq) == len(sseq) == length, f"qseq/sseq not as long as the alignment: {v}")
    check(sum(a == b != "-" for a, b in zip(qseq, sseq)) == nident, f"nident != qseq/sseq: {v}")
    check(sum("-" in (a, b) for a, b in zip(qseq, sseq)) == gaps, f"gaps != qseq/sseq: {v}")
    check(qseq.replace("-", "") in open("queries.fa").read().replace("\n", ""), f"qseq: {v}")
    check(abs(100 * nident / length - float(v["pident"])) < 0.001, f"pident: {v}")
    minus = int(v["sstart"]) > int(v["send"])
    check(v["sstrand"] == ("minus" if minus else "plus"), f"sstrand: {v}")
    check(t[14] == ("-" if minus else "+"), f"strand differs from the tsv: {v}")
    raw = nident - 2 * mismatch - 2.5 * gaps
    bits = (1.28 * raw - math.log(0.46)) / math.log(2)
    evalue = int(v["qlen"]) * database_bases * 2 ** -bits
    check(abs(float(v["bitscore"]) - bits) <= 0.51, f"bit score {v['bitscore']}, expected {bits}")
    check(abs(float(v["evalue"]) / evalue - 1) < 0.01, f"E-value {v['evalue']}, expected {evalue}")
    # Varnelle's own columns: matches, identity, record position, sequence number of the tsv.
    check([v["matches"], v["identity"], v["recordpos"], v["seqid"]] == [t[10], t[2], t[15], t[16]],
          f"Varnelle's columns differ from the tsv: {v} {t}")
check(any(r[16] == "minus" for r in wide) and any(r[16] == "plus" for r in wide),
      "the test data should give hits on both strands")
bits_by_query = {}
for r in b6:
    bits_by_query.setdefault(r[0], []).append(float(r[11]))

# Biopython with its defaults: the same queries, hits and figures.
def read(name, **options):
    with open(name) as f:
        return list(SearchIO.parse(f, "blast-tab", **options))

for name, options in (("hits.b6", {}), ("hits.b7", {"comments": True})):
    results = read(name, **options)
    hsps = [hsp for result in results for hit in result for hsp in hit]
    check(len(hsps) == len(b6), f"{name}: Biopython read {len(hsps)} HSPs, expected {len(b6)}")
    for hsp, row in zip(hsps, b6):
        got = [hsp.query_id, hsp.hit_id, hsp.ident_pct, hsp.aln_span, hsp.mismatch_num,
               hsp.gapopen_num, hsp.evalue, hsp.bitscore]
        want = [row[0], row[1], float(row[2]), int(row[3]), int(row[4]), int(row[5]),
                float(row[10]), float(row[11])]
        check(got == want, f"{name}: Biopython read {got}, expected {want}")
    if options:
        ids = [r.id for r in results]
        check(ids == ["query_1", "query_2", "nothing"],
              f"{name}: Biopython read the queries {ids}")

# Biopython with fields= on a custom list, and a blast7 whose "# Fields:" names the list.
fields = "qseqid sseqid pident length qlen slen nident gaps sstrand qseq sseq evalue bitscore"
with open("custom.b6", "w") as out:
    for row in wide:
        v = dict(zip(columns, row))
        out.write("\t".join(v[k] for k in fields.split()) + "\n")
hsps = [hsp for r in read("custom.b6", fields=fields) for hit in r for hsp in hit]
check(len(hsps) == len(wide), f"custom.b6: Biopython read {len(hsps)} HSPs")
for hsp, row in zip(hsps, wide):
    v = dict(zip(columns, row))
    check(str(hsp.query.seq) == v["qseq"] and str(hsp.hit.seq) == v["sseq"],
          f"custom.b6: Biopython read other sequences for {v['sseqid']}")
    check(hsp.gap_num == int(v["gaps"]) and hsp.ident_num == int(v["nident"]),
          f"custom.b6: Biopython read other counts for {v['sseqid']}")
results = read("custom.b7", comments=True)
hits = [(hit.id, hit.query_id) for r in results for hit in r]
check(len(hits) == len({(r[1], r[0]) for r in b6}), f"custom.b7: Biopython read {hits}")
with open("custom.b7") as f:
    check("# Fields: subject id, evalue, query id, subject strand\n" in f.read(),
          "custom.b7: no '# Fields:' line naming the chosen columns in their order")

for problem in problems:
    print("FAIL:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
PYTHON

# The comment blocks: one per query, hit counts, the closing line; blast6 has no comments.
grep -q '^#' hits.b6 && fail "blast6 has comment lines"
[ "$(grep -c '^# Query: ' hits.b7)" -eq 3 ] || fail "blast7 lacks a '# Query:' line per query"
grep -qx '# 0 hits found' hits.b7 || fail "blast7 does not say '# 0 hits found' for a query without hits"
[ "$(tail -n 1 hits.b7)" = "# BLAST processed 3 queries" ] || fail "blast7 ends with '$(tail -n 1 hits.b7)'"
[ "$(grep -c '^# Fields: query id, subject id, % identity, alignment length, mismatches, gap opens, q. start, q. end, s. start, s. end, evalue, bit score$' hits.b7)" -eq 2 ] ||
    fail "blast7 lacks BLAST's standard '# Fields:' line before each query's hits"

# Usage errors: exit 2, one line naming the problem.
while IFS='|' read -r expected arguments; do
    # shellcheck disable=SC2086
    "$cli" search -q $arguments queries.fa reads.fa >out.txt 2>err.txt
    rc=$?
    [ $rc -eq 2 ] || fail "'$arguments' exited $rc, expected 2"
    [ "$(wc -l <err.txt)" -eq 1 ] && grep -qF -- "$expected" err.txt ||
        fail "'$arguments' said '$(cat err.txt)', expected '$expected'"
    [ -s out.txt ] && fail "'$arguments' wrote to standard output"
done <<'CASES'
'pidnet' is not a column|--format blast6 --columns qseqid,pidnet
no column named|--format blast7 --columns ,
applies to --format blast6 and blast7 only|--format tsv --columns qseqid
applies to --format blast6 and blast7 only|--columns qseqid
CASES

[ $failures -eq 0 ] || exit 1
echo "all BLAST table checks passed"
