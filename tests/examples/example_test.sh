#!/usr/bin/env bash
# The first-run example: the generator makes the same files every time, and a search of its
# query finds the reads cut from where the query lies, and only those.
# Usage: example_test.sh VARNELLE_CLI MAKE_EXAMPLE GOLDEN_TSV
# With VARNELLE_UPDATE_GOLDEN=1 the golden file is written instead of compared.
set -u
cli=$1
make_example=$2
golden=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

"$make_example" "$work" || { echo "FAIL: make_example failed" >&2; exit 1; }
mkdir "$work/again"
"$make_example" "$work/again" || fail "make_example failed a second time"
for file in example-query.fa example-reads.fq.gz; do
    cmp -s "$work/$file" "$work/again/$file" || fail "$file differs between two runs"
done
gzip -t "$work/example-reads.fq.gz" || fail "the reads are not valid gzip"
size=$(gzip -dc "$work/example-reads.fq.gz" | wc -c)
[ "$size" -gt 2000000 ] && [ "$size" -lt 8000000 ] || fail "the reads hold $size bytes, not a few MB"

"$cli" search -q --format tsv -o "$work/hits.tsv" "$work/example-query.fa" \
    "$work/example-reads.fq.gz" || fail "the search failed"
grep -v '^#' "$work/hits.tsv" >"$work/rows.tsv"
if [ "${VARNELLE_UPDATE_GOLDEN:-}" = 1 ]; then
    cp "$work/rows.tsv" "$golden"
elif ! diff "$work/rows.tsv" "$golden" >"$work/diff.txt"; then
    fail "the hits differ from $golden:"
    head -20 "$work/diff.txt" >&2
fi

# The query lies at 400,001 to 402,000 of the genome; every read's name says where it lies.
# Reads that share at least 100 bases with it are hits (their few miscalled bases stay under
# the 90 % identity bound); reads that share nothing are not.
query_first=400001
query_last=402000
gzip -dc "$work/example-reads.fq.gz" | awk 'NR % 4 == 1' |
    sed -E 's/^@([^ ]+) origin=([0-9]+) .*/\1 \2/' >"$work/origins.txt"
cut -f2 "$work/rows.tsv" | sort -u >"$work/found.txt"
[ "$(wc -l <"$work/found.txt")" -ge 15 ] || fail "only $(wc -l <"$work/found.txt") reads found"
awk -v first=$query_first -v last=$query_last '
    NR == FNR { found[$1] = 1; next }
    {
        end = $2 + 149
        shared = (end < last ? end : last) - ($2 > first ? $2 : first) + 1
        if (shared >= 100 && !($1 in found)) print $1 " shares " shared " bases with the query but is no hit"
        if (shared <= 0 && ($1 in found)) print $1 " lies outside the query but is a hit"
    }' "$work/found.txt" "$work/origins.txt" >"$work/wrong.txt"
[ -s "$work/wrong.txt" ] && fail "$(head -5 "$work/wrong.txt")"

[ $failures -eq 0 ] || exit 1
echo "example: $(wc -l <"$work/rows.tsv") hits as expected"
