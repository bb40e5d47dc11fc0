#!/usr/bin/env bash
# End-to-end tests of split and merge: searches of query chunks against database parts, merged,
# give byte for byte what one search over the whole files gives, in every output format; merge
# refuses results it cannot place. split places its cuts and numbers records as the manifests in
# GOLDEN/cli/split-manifests.txt say (written with VARNELLE_UPDATE_GOLDEN=1).
# Usage: shard_test.sh VARNELLE_CLI GOLDEN
set -u
cli=$1
golden=$2/cli/split-manifests.txt
here=$(cd "$(dirname "$0")" && pwd)

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
python3 "$here/make_shard_data.py" || exit 1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
formats="text tsv paf json blast6 blast7 sam"

for f in $formats; do
    "$cli" search -q --format "$f" -o "whole.$f" queries.fa reads1.fa reads2.fq ||
        fail "search --format $f over the whole files"
done
[ "$(grep -c '"DB_Name"' whole.json)" -ge 40 ] || fail "too few hits to test merging"
grep -q '"DB_Name": "[^"]*reads2.fq"' whole.json || fail "no hit in the FASTQ database"

# Parts: 3 of the FASTA, 2 of the FASTQ database, 2 query chunks.
mkdir parts
"$cli" split --parts 3 -d parts reads1.fa || fail "split reads1.fa"
"$cli" split --parts 2 -d parts reads2.fq || fail "split reads2.fq"
"$cli" split --parts 2 -d parts queries.fa || fail "split queries.fa"
cat parts/reads1.part1.fa parts/reads1.part2.fa parts/reads1.part3.fa | cmp -s - reads1.fa ||
    fail "the parts of reads1.fa do not add up to it"
for q in 1 2; do
    for p in parts/reads1.part1.fa parts/reads1.part2.fa parts/reads1.part3.fa \
        parts/reads2.part1.fq parts/reads2.part2.fq; do
        "$cli" search -q --format json -o "result-$q-$(basename "$p").json" \
            "parts/queries.part$q.fa" "$p" || fail "search of chunk $q against $p"
    done
done
# The order of the results given does not matter.
results=$(ls result-*.json | sort -r)
for f in $formats; do
    # shellcheck disable=SC2086
    "$cli" merge --query queries.fa --shards parts/reads1.fa.shards \
        --shards parts/reads2.fq.shards --format "$f" -o "merged.$f" $results || fail "merge --format $f"
    # SAM's @PG line records the command line.
    cmp -s <(grep -v '^@PG' "whole.$f") <(grep -v '^@PG' "merged.$f") ||
        fail "merged $f differs: $(diff "whole.$f" "merged.$f" | head -5)"
done

# Cut points and record numbers on databases whose boundaries are easy to get wrong, for many part
# counts: the manifests (with the folder left out), or the error, must be the golden ones; the
# parts must add up to the database.
mkdir cases
(cd cases && python3 "$here/make_split_cases.py") || exit 1
for db in cases/*; do
    for n in 1 2 3 4 7 16 50; do
        out=cut/$(basename "$db")-$n
        mkdir -p "$out"
        echo "== $(basename "$db") --parts $n"
        if "$cli" split --parts "$n" -d "$out" "$db" 2>err.txt; then
            sed "s|\t$work/cases/|\t|" "$out/$(basename "$db").shards"
            awk -F '\t' '$1 == "part" { print $3 }' "$out/$(basename "$db").shards" |
                while read -r part; do cat "$out/$part"; done | cmp -s - "$db" ||
                fail "the $n parts of $db do not add up to it"
        else
            sed "s|$work/||g" err.txt
        fi
    done
done >manifests.txt
if [ "${VARNELLE_UPDATE_GOLDEN:-0}" = 1 ]; then
    cp manifests.txt "$golden"
else
    diff -u "$golden" manifests.txt >manifests.diff || fail "split manifests differ: $(head -20 manifests.diff)"
fi

# One part: the manifest still places the hits.
mkdir one
"$cli" split --parts 1 -d one reads2.fq || fail "split --parts 1"
cmp -s one/reads2.part1.fq reads2.fq || fail "a single part is not the whole file"

# Results merge refuses, each with one line on standard error and exit code 1.
expect_failure() {
    local what=$1 expected=$2
    shift 2
    "$cli" "$@" >out.txt 2>err.txt
    local rc=$?
    [ "$rc" -eq 1 ] || fail "$what: exit $rc, expected 1"
    [ "$(wc -l <err.txt)" -eq 1 ] || fail "$what: $(wc -l <err.txt) lines on stderr"
    grep -qF -- "$expected" err.txt || fail "$what: said '$(cat err.txt)', expected '$expected'"
}
merge_tsv() {
    "$cli" merge --query queries.fa --format tsv -o bad.tsv "$@"
}
hit_result=$(grep -l DB_Name result-1-reads1.part*.json | head -1)
expect_failure "a result given twice" "came twice" \
    merge --query queries.fa --shards parts/reads1.fa.shards,parts/reads2.fq.shards \
    "$hit_result" result-*.json
expect_failure "a part no manifest lists" "which no shard manifest lists" \
    merge --query queries.fa --shards parts/reads1.fa.shards result-*.json
expect_failure "one manifest twice" "describe the same database" \
    merge --query queries.fa --shards parts/reads1.fa.shards,parts/reads1.fa.shards result-*.json
expect_failure "a query not in the query file" "is not in" \
    merge --query parts/queries.part2.fa --shards parts/reads1.fa.shards,parts/reads2.fq.shards \
    result-1-*.json
sed 's/^part\t2\t/part\t3\t/' parts/reads1.fa.shards >swapped.shards
expect_failure "parts out of order" "do not follow each other" \
    merge --query queries.fa --shards swapped.shards result-*.json
echo '{"DB_Name": 1}' >broken.json
expect_failure "not a list of hits" "broken.json: not a list of hits" \
    merge --query queries.fa --shards parts/reads1.fa.shards broken.json
echo '[{"DB_Name": 1}]' >broken.json
expect_failure "not a search result" "broken.json: not a JSON search result" \
    merge --query queries.fa --shards parts/reads1.fa.shards broken.json
# With the query chunks' manifest every (chunk, part) pair must have its result.
both=parts/reads1.fa.shards,parts/reads2.fq.shards
# shellcheck disable=SC2086
"$cli" merge --query queries.fa --query-shards parts/queries.fa.shards --shards "$both" \
    --format tsv -o checked.tsv $results || fail "merge --query-shards with every result"
cmp -s whole.tsv checked.tsv || fail "merge --query-shards differs"
with_hits=$(grep -l DB_Name result-*.json | sort)
[ "$(echo "$with_hits" | wc -l)" -eq 10 ] || fail "a (chunk, part) pair without hits: the cases below need hits"
missing=result-2-reads2.part1.fq.json
expect_failure "a missing result" \
    "9 results for 2 query chunk(s) x 5 part(s): no result of queries.part2.fa against reads2.part1.fq" \
    merge --query queries.fa --query-shards parts/queries.fa.shards --shards "$both" \
    $(ls result-*.json | grep -v "$missing")
echo '[]' >no-hits.json
expect_failure "two missing results, one result without hits" \
    "1 missing among queries.part1.fa against reads1.part3.fa, queries.part2.fa against reads2.part1.fq" \
    merge --query queries.fa --query-shards parts/queries.fa.shards --shards "$both" \
    no-hits.json $(ls result-*.json | grep -v -e "$missing" -e result-1-reads1.part3.fa.json)
expect_failure "an extra result without hits" "is a result without hits given twice?" \
    merge --query queries.fa --query-shards parts/queries.fa.shards --shards "$both" \
    no-hits.json result-*.json
"$cli" search -q --format json -o two-parts.json parts/queries.part1.fa parts/reads1.part1.fa \
    parts/reads1.part2.fa || fail "search of a chunk against two parts"
expect_failure "a result of two parts" "each result must be one search of one query chunk" \
    merge --query queries.fa --query-shards parts/queries.fa.shards --shards "$both" \
    two-parts.json
expect_failure "the manifest of another query file" "does not describe queries.fa" \
    merge --query queries.fa --query-shards parts/reads1.fa.shards --shards "$both" result-*.json

printf '\xff\xfe' >utf16.fa
printf '>r1\nACGT\n>r2\nACGT\n' | iconv -f ASCII -t UTF-16LE >>utf16.fa
expect_failure "a UTF-16 database" "a UTF-16 database cannot be split" split --parts 2 utf16.fa
gzip -c reads1.fa >packed.fa.gz
expect_failure "a compressed database" "cannot be split" split --parts 2 packed.fa.gz
expect_failure "more parts than records" "cannot make" split --parts 400 reads1.fa
[ ! -e bad.tsv ] || fail "a failed merge left its output"

[ "$failures" -eq 0 ] && echo "shard tests passed"
[ "$failures" -eq 0 ]
