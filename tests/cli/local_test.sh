#!/usr/bin/env bash
# End-to-end tests of `varnelle-cli search --local`: junction reads (one part query, one part
# unrelated) are reported with their stretch in every format, and local hits are marked as such.
# Usage: local_test.sh VARNELLE_CLI TEST_DATA_FOLDER
set -u
cli=$1

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A 1,500-base query; read "front" holds query bases 401-500 and then 60 unrelated ones, read
# "back" (on the reverse strand) 60 unrelated ones and then query bases 701-800.
python3 - <<'PYTHON'
import random
random.seed(5)
def bases(n):
    return "".join(random.choice("ACGT") for _ in range(n))
def unrelated(n, avoid):
    u = list(bases(n))
    for i, a in enumerate(avoid[:8]):
        if u[i] == a:
            u[i] = "C" if a == "A" else "A"
    return "".join(u)
def revcomp(s):
    return s[::-1].translate(str.maketrans("ACGT", "TGCA"))
query = bases(1500)
front = query[400:500] + unrelated(60, query[500:])
back = unrelated(60, query[:700][::-1])[::-1] + query[700:800]
with open("query.fa", "w") as f:
    f.write(">q junction test\n" + query + "\n")
with open("reads.fa", "w") as f:
    f.write(">front\n" + front + "\n>back\n" + revcomp(back) + "\n")
PYTHON

"$cli" search -q --format json -o full.json query.fa reads.fa || fail "default search failed"
grep -q '"DB_SampleName"' full.json && fail "the default mode finds the junction reads"

"$cli" search -q --local --format blast6 \
    --columns "sseqid pident length mismatch gapopen qstart qend sstart send sstrand local" \
    -o hits.b6 query.fa reads.fa || fail "local blast6 search failed"
sort hits.b6 >sorted.b6
printf '%s\n' $'back\t100.000\t100\t0\t0\t701\t800\t100\t1\tminus\tlocal' \
    $'front\t100.000\t100\t0\t0\t401\t500\t1\t100\tplus\tlocal' >expected.b6
diff expected.b6 sorted.b6 >&2 || fail "blast6 columns of the stretch"

"$cli" search -q --local --format sam -o hits.sam query.fa reads.fa || fail "local sam failed"
awk -F '\t' '!/^@/ { print $1, $2, $4, $6, $NF }' hits.sam | sort >sam.txt
printf '%s\n' "back 16 701 60S100= ZL:i:1" "front 0 401 100=60S ZL:i:1" >expected.sam
diff expected.sam sam.txt >&2 || fail "SAM soft clips and tag"

"$cli" search -q --local --format json -o hits.json query.fa reads.fa || fail "local json failed"
python3 - <<'PYTHON' || fail "JSON fields of local hits"
import json
hits = {h["DB_SampleName"]: h for h in json.load(open("hits.json"))}
assert hits["front"]["IsLocal"] is True
assert [hits["front"][k] for k in ("LocalStart1", "LocalEnd1", "LocalStart2", "LocalEnd2")] == [401, 500, 1, 100]
assert [hits["back"][k] for k in ("LocalStart1", "LocalEnd1", "LocalStart2", "LocalEnd2")] == [701, 800, 61, 160]
assert hits["back"]["Matches"] == 100 and hits["back"]["Identity"] == 100
PYTHON

"$cli" search -q --local -o hits.txt query.fa reads.fa || fail "local text failed"
grep -q '^Local stretch: query 401-500, hit 1-100$' hits.txt || fail "text: no stretch line"
grep -q '^Fit            |\{100\}\.\{60\}$' hits.txt || fail "text: no clip marks"

# Local hits keep their stretch through split and merge.
mkdir parts
"$cli" split --parts 2 -d parts reads.fa >/dev/null || fail "split reads.fa"
for p in parts/reads.part1.fa parts/reads.part2.fa; do
    "$cli" search -q --local --format json -o "part-$(basename "$p").json" query.fa "$p" ||
        fail "local search of $p"
done
for f in sam blast6; do
    "$cli" search -q --local --format $f -o whole.$f query.fa reads.fa || fail "local $f"
    "$cli" merge --query query.fa --shards parts/reads.fa.shards --format $f -o merged.$f \
        part-*.json || fail "merge --format $f"
    cmp -s <(grep -v '^@PG' whole.$f) <(grep -v '^@PG' merged.$f) ||
        fail "merged $f differs: $(diff whole.$f merged.$f | head -5)"
done

exit $((failures > 0))
