#!/usr/bin/env bash
# End-to-end tests of option values and exit codes of varnelle-cli: 0 success (also without hits),
# 1 runtime error, 2 usage error, each error one English line on standard error.
# Usage: options_test.sh VARNELLE_CLI TEST_DATA_FOLDER
set -u
cli=$1
data=$2

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$data/search/reads.fa" "$data/search/queries.fa" .
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# exit code | expected text on stderr ("" for none) | arguments
cases=(
    "0||search -q queries.fa reads.fa"
    "0||search -q --min-matches 100000 queries.fa reads.fa"
    "0||search -q -t 1 --min-identity 0 queries.fa reads.fa"
    "0||search -q -t 256 --min-identity 100 queries.fa reads.fa"
    "0||index -q reads.fa"
    "2|--threads: Value 0 not in range 1 to 256|search -t 0 queries.fa reads.fa"
    "2|--threads: Value -3 not in range 1 to 256|search -t -3 queries.fa reads.fa"
    "2|--threads: Value 50000 not in range 1 to 256|search -t 50000 queries.fa reads.fa"
    "2|'nan' is not a percentage from 0 to 100|search --min-identity nan queries.fa reads.fa"
    "2|'inf' is not a percentage from 0 to 100|search --min-identity inf queries.fa reads.fa"
    "2|'100.5' is not a percentage from 0 to 100|search --min-identity 100.5 queries.fa reads.fa"
    "2|'-1' is not a percentage from 0 to 100|search --min-identity -1 queries.fa reads.fa"
    "2|'9O' is not a percentage from 0 to 100|search --min-identity 9O queries.fa reads.fa"
    "2|--min-matches = -1|search --min-matches -1 queries.fa reads.fa"
    "2|--min-matches = 7x|search --min-matches 7x queries.fa reads.fa"
    "2|'x' is not a byte position|search [x]queries.fa reads.fa"
    "2|'-5' is not a byte position|search [-5]queries.fa reads.fa"
    "2|'' is not a byte position|search []queries.fa reads.fa"
    "2|--format: xml not in|search --format xml queries.fa reads.fa"
    "2|not expected: --bogus|search --bogus queries.fa reads.fa"
    "2|DB is required|search queries.fa"
    "2|not expected: frobnicate|frobnicate"
    "2|DB is required|index"
    "1|Could not find file: missing.fa|search -q missing.fa reads.fa"
    "1|Could not read or find file: nodb.fa|index nodb.fa"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r expected text arguments <<<"$entry"
    # shellcheck disable=SC2086
    "$cli" $arguments >out.txt 2>err.txt
    rc=$?
    [ $rc -eq "$expected" ] || fail "'$arguments' exited $rc, expected $expected: $(cat err.txt)"
    if [ -z "$text" ]; then
        [ ! -s err.txt ] || fail "'$arguments' wrote to stderr: $(head -1 err.txt)"
        continue
    fi
    [ "$(wc -l <err.txt)" -eq 1 ] || fail "'$arguments' wrote $(wc -l <err.txt) lines to stderr"
    grep -qF -- "$text" err.txt || fail "'$arguments' said '$(cat err.txt)', expected '$text'"
    grep -q 'ist kein\|gültig' err.txt && fail "'$arguments' answered in German"
    if [ "$expected" -eq 2 ]; then
        grep -q -- '--help' err.txt || fail "'$arguments' does not point to --help"
    fi
done

# ---- a database listed twice, under any name, is searched once with a warning
"$cli" search -q queries.fa reads.fa >once.txt
ln reads.fa same.fa
"$cli" search -q queries.fa reads.fa ./same.fa >twice.txt 2>err.txt || fail "a repeated database failed"
cmp -s once.txt twice.txt || fail "a database listed twice gave another result"
grep -qF "warning: ./same.fa is the database reads.fa listed again; it is searched once" err.txt ||
    fail "no warning for a repeated database: $(cat err.txt)"

# ---- --help and --version succeed and fail only when they cannot be written
"$cli" search --help >help.txt || fail "search --help failed"
grep -q -- '--threads' help.txt || fail "search --help does not show --threads"
"$cli" --help | grep -q "Exit status" || fail "--help does not show the exit codes"
"$cli" --version >/dev/full 2>err.txt
rc=$?
[ $rc -eq 1 ] || fail "--version >/dev/full exited $rc"
grep -qF "standard output: cannot write: No space left on device" err.txt ||
    fail "--version >/dev/full said '$(cat err.txt)'"

if [ $failures -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "options and exit codes: all checks passed"
