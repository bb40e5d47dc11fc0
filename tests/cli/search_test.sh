#!/usr/bin/env bash
# End-to-end tests of `varnelle-cli search`, as a user runs it.
# Usage: search_test.sh VARNELLE_CLI TEST_DATA_FOLDER GOLDEN_FOLDER
# With VARNELLE_UPDATE_GOLDEN=1 the golden files are written instead of compared.
set -u
cli=$1
data=$2
golden=$3

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$data/search/reads.fa" "$data/search/queries.fa" .
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# The absolute path of the work folder differs from run to run.
normalise() {
    sed -e "s|$work|WORK|g"
}
# Compares a file with its golden twin (or writes the golden file).
check_golden() {
    local name=$1 file=$2
    if [ "${VARNELLE_UPDATE_GOLDEN:-}" = 1 ]; then
        normalise <"$file" >"$golden/cli/$name"
    elif ! diff <(normalise <"$file") "$golden/cli/$name" >diff.txt; then
        fail "$name differs from its golden file:"
        head -20 diff.txt >&2
    fi
}
# Runs a command that must fail with exit code 1 and one line on standard error that holds $1.
expect_error() {
    local expected=$1
    shift
    "$@" >out.txt 2>err.txt
    local rc=$?
    [ $rc -eq 1 ] || fail "'$*' exited $rc, expected 1"
    [ "$(wc -l <err.txt)" -eq 1 ] || fail "'$*' wrote $(wc -l <err.txt) lines to stderr, expected 1"
    grep -qF -- "$expected" err.txt || fail "'$*' said '$(cat err.txt)', expected '$expected'"
    [ ! -s out.txt ] || fail "'$*' wrote to stdout"
}

# ---- every format, two queries in one file; the first search builds the index
for format in text tsv paf json; do
    "$cli" search --format "$format" queries.fa reads.fa >"out.$format" 2>err.txt
    rc=$?
    [ $rc -eq 0 ] || fail "search --format $format exited $rc: $(tail -1 err.txt)"
    check_golden "search.$format" "out.$format"
done
[ -f reads.kvidx ] || fail "the search built no index"
[ "$(grep -c '^Query: ' out.text)" -eq 2 ] || fail "text output does not hold both queries"

# ---- progress goes to stderr as time-stamped lines; -q silences it
"$cli" search queries.fa reads.fa >/dev/null 2>err.txt
grep -qE '^\[[0-9]{2}h:[0-9]{2}m:[0-9]{2}s:[0-9]{3}ms\] Number of hits: 10$' err.txt ||
    fail "no time-stamped 'Number of hits: 10' on stderr"
"$cli" search -q queries.fa reads.fa >/dev/null 2>err.txt
[ ! -s err.txt ] || fail "-q still wrote: $(head -1 err.txt)"

# ---- off a terminal only the phases are logged; --verbose adds every candidate's text
"$cli" search queries.fa reads.fa >/dev/null 2>err.txt
grep -q 'Checking alignments' err.txt && fail "per-candidate texts in a log without --verbose"
grep -q 'Querying database: reads.fa' err.txt || fail "no phase line for the database"
"$cli" search --verbose queries.fa reads.fa >/dev/null 2>err.txt
grep -q 'Checking alignments, ID: ' err.txt || fail "--verbose shows no per-candidate texts"
"$cli" search -q --verbose queries.fa reads.fa >/dev/null 2>err.txt
[ $? -eq 2 ] || fail "-q with --verbose is not a usage error"

# ---- one thread gives the same list as many
"$cli" search -q -t 1 queries.fa reads.fa >one.txt
cmp -s one.txt out.text || fail "-t 1 gives another result"

# ---- -o writes the result to a file, --export the aligned pairs
"$cli" search -q --format tsv -o result.tsv --export pairs.fa queries.fa reads.fa >stdout.txt
[ ! -s stdout.txt ] || fail "-o still wrote to stdout"
cmp -s result.tsv out.tsv || fail "-o FILE differs from standard output"
check_golden "search.export.fa" pairs.fa
[ "$(grep -c '^>' pairs.fa)" -eq 42 ] || fail "the export holds $(grep -c '^>' pairs.fa) records, expected 2 per hit"

# ---- JSON strings: quote, backslash, tab and other control characters escaped, everything
# else (also bytes beyond ASCII) as it is, in record and query names alike
mkdir json && cd json || exit 1
seq=$(sed -n 2p ../queries.fa)
# (longer than 16 characters, the escapes at many places within them)
long=0123456789abcdefghij
printf '>a "b" \\c\td\001f\302\265 %s"%s\\\n%s\n' "$long" "$long" "$seq" >reads.fa
printf '>q\\"1\037\n%s\n' "$seq" >query.fa
"$cli" search -q --format json query.fa reads.fa >out.json 2>err.txt || fail "json search: $(cat err.txt)"
grep -qF '"DB_SampleName": "a \"b\" \\c\td\u0001f'$'\302\265'" $long\\\"$long\\\\\"" out.json ||
    fail "record name not escaped as JSON: $(grep -o '"DB_SampleName": [^,]*' out.json)"
grep -qF '"QueryName": "q\\\"1\u001f"' out.json ||
    fail "query name not escaped as JSON: $(grep -o '"QueryName": .*' out.json)"
cd .. || exit 1

# ---- the position prefix takes the one record at or after a byte
second=$(grep -b '^>query_2' queries.fa | cut -d: -f1)
"$cli" search -q "[$second]queries.fa" reads.fa >prefix.txt
grep -q '^Query: query_2 ' prefix.txt || fail "the prefix did not select query_2"
[ "$(grep -c '^Query: ' prefix.txt)" -eq 1 ] || fail "the prefix searched more than one record"

# ---- thresholds
"$cli" search -q --format paf --min-matches 150 queries.fa reads.fa >strict.paf
awk '$10 < 150 { bad = 1 } END { exit bad }' strict.paf || fail "--min-matches let fewer matches pass"
[ "$(wc -l <strict.paf)" -lt "$(wc -l <out.paf)" ] || fail "--min-matches 150 filtered nothing"

# ---- errors: one line naming the cause, exit 1
expect_error "Could not find file: missing.fa" "$cli" search -q missing.fa reads.fa
expect_error "Could not read or find file: nodb.fa" "$cli" search -q queries.fa nodb.fa
expect_error "no sequence data at or after byte 99999" "$cli" search -q "[99999]queries.fa" reads.fa
printf ';just a note\n' >note.txt
expect_error "no FASTA or FASTQ records" "$cli" search -q note.txt reads.fa
cp reads.fa damaged.fa
"$cli" index damaged.fa >/dev/null 2>&1
truncate -s 2000000 damaged.kvidx
touch -d '+1 minute' damaged.kvidx # not stale: it must be read and found damaged
expect_error "delet" "$cli" search -q queries.fa damaged.fa
if "$cli" search queries.fa >/dev/null 2>&1; then
    fail "a search without a database succeeded"
fi

if [ $failures -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "search end-to-end: all checks passed"
