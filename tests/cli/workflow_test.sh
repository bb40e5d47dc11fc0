#!/usr/bin/env bash
# Runs workflow/Snakefile on 2 cores over a small read set (a FASTA and a FASTQ database in 3
# parts each, queries in 2 chunks) and compares the merged result in every output format with
# one search over the whole files. Exit 77 (skipped) without snakemake.
# Usage: workflow_test.sh VARNELLE_CLI
set -u
cli=$1
here=$(cd "$(dirname "$0")" && pwd)
snakefile=$here/../../workflow/Snakefile
if ! command -v snakemake >/dev/null; then
    echo "snakemake is not installed (scripts/deps installs it); skipped"
    exit 77
fi

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
python3 "$here/make_shard_data.py" || exit 1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The later formats reuse the parts, indexes and partial results: only the merge runs again.
for f in text tsv paf json blast6 blast7 sam; do
    "$cli" search -q --format "$f" --min-matches 60 -o "whole.$f" queries.fa reads1.fa reads2.fq ||
        fail "search --format $f over the whole files"
    snakemake -q -s "$snakefile" --cores 2 --config queries=queries.fa \
        databases=reads1.fa,reads2.fq shards=3 chunks=2 format="$f" out="merged.$f" \
        options="--min-matches 60 -t 1" cli="$cli" >"snakemake-$f.log" 2>&1 ||
        fail "the workflow for $f failed: $(tail -5 "snakemake-$f.log")"
    # SAM's @PG line records the command line.
    cmp -s <(grep -v '^@PG' "whole.$f") <(grep -v '^@PG' "merged.$f") ||
        fail "merged $f differs: $(diff "whole.$f" "merged.$f" | head -5)"
done
[ "$(ls varnelle-work/results | wc -l)" -eq 12 ] || fail "not 2 x 2 x 3 searches"

# Later runs in the same work folder with other settings, each into the same `out`: the result
# must follow the settings, with no part, partial result or merge left from a run before.
while read -r shards chunks f options; do
    what="shards=$shards chunks=$chunks format=$f options=$options"
    # shellcheck disable=SC2086
    "$cli" search -q --format "$f" $options -o "whole.$f" queries.fa reads1.fa reads2.fq ||
        fail "search $what over the whole files"
    snakemake -q -s "$snakefile" --cores 2 --config queries=queries.fa \
        databases=reads1.fa,reads2.fq shards="$shards" chunks="$chunks" format="$f" \
        out=rerun.out options="$options" cli="$cli" >rerun.log 2>&1 ||
        fail "the workflow with $what failed: $(tail -5 rerun.log)"
    cmp -s "whole.$f" rerun.out ||
        fail "$what: the merged result differs: $(diff "whole.$f" rerun.out | head -5)"
done <<'EOF'
3 2 tsv --min-matches 110 -t 1
2 3 tsv --min-matches 110 -t 1
2 3 blast6 --min-matches 110 -t 1
2 3 blast6 --min-matches 110 -t 1 --columns=qseqid,sseqid,recordpos,seqid,bitscore
EOF

[ "$failures" -eq 0 ] && echo "workflow tests passed"
[ "$failures" -eq 0 ]
