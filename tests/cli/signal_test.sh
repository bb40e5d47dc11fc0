#!/usr/bin/env bash
# End-to-end tests of Ctrl-C (SIGINT, exit 130) and SIGTERM (exit 143): every command ends soon
# after the signal, wherever it waits: for a FIFO's writer or reader, for another process's index
# build, inside a build, inside a long alignment.
# Usage: signal_test.sh VARNELLE_CLI TEST_DATA_FOLDER
set -u
cli=$1
data=$2

now_ms() {
    echo $(($(date +%s%N) / 1000000))
}

# The promise is one second; sanitizer builds and a busy machine get a generous margin, and on
# top of it three times what starting and ending the program costs here (a second or more under
# ThreadSanitizer on a busy machine, a few milliseconds otherwise).
start_ms=$(now_ms)
"$cli" --version >/dev/null
bound_ms=$((3000 + 3 * ($(now_ms) - start_ms)))

work=$(cd "$(mktemp -d)" && pwd -P)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
cp "$data/search/reads.fa" "$data/search/queries.fa" .
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Waits until file $1 holds text $2 (up to $3 tenths of a second).
wait_for_text() {
    for _ in $(seq 1 "$3"); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# Sends signal $2 to process $1 and checks that it ends within the bound with 128 + the signal's
# number, or with $4 when it may have finished before the signal came. $3 names the case.
expect_end() {
    local pid=$1 signal=$2 what=$3 also=${4:-}
    local expected=130 text="interrupted"
    [ "$signal" = TERM ] && expected=143 text="terminated"
    local start
    start=$(now_ms)
    kill -"$signal" "$pid" 2>/dev/null
    local waited=0
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt $((bound_ms * 3)) ]; do
        sleep 0.02
        waited=$(($(now_ms) - start))
    done
    local elapsed=$(($(now_ms) - start))
    wait "$pid"
    local rc=$?
    if [ -n "$also" ] && [ $rc -eq "$also" ]; then
        return 0
    fi
    [ $rc -eq $expected ] || fail "$what: SIG$signal gave exit $rc, expected $expected"
    [ $elapsed -le $bound_ms ] || fail "$what: SIG$signal took $elapsed ms"
    grep -qx "varnelle-cli: $text" err.txt || fail "$what: said '$(tail -1 err.txt)'"
}

# ---- FIFOs that nobody opens from the other side
mkfifo query.fifo out.fifo
for signal in INT TERM; do
    "$cli" search -q query.fifo reads.fa >/dev/null 2>err.txt &
    pid=$!
    pids+=($pid)
    sleep 0.5
    expect_end $pid $signal "query FIFO without writer"

    "$cli" search -q -o out.fifo queries.fa reads.fa 2>err.txt &
    pid=$!
    pids+=($pid)
    sleep 0.5
    expect_end $pid $signal "-o FIFO without reader"
done
! ls -A | grep -q '\.tmp-' || fail "an interrupted output left a temporary file"
# A query FIFO whose writer comes late is read as a file.
"$cli" search -q queries.fa reads.fa >expected.txt
(sleep 0.5; cat queries.fa >query.fifo) &
"$cli" search -q query.fifo reads.fa >fifo.txt 2>err.txt || fail "query FIFO: $(cat err.txt)"
cmp -s fifo.txt expected.txt || fail "a query read from a FIFO gave another result"
# A FIFO as database or in the place of an index is refused at once.
timeout 10 "$cli" index query.fifo >/dev/null 2>err.txt
rc=$?
[ $rc -eq 1 ] && grep -qF "query.fifo: not a regular file" err.txt ||
    fail "index on a FIFO: exit $rc, '$(cat err.txt)'"
cp reads.fa other.fa
mkfifo other.kvidx
timeout 10 "$cli" search -q queries.fa other.fa >/dev/null 2>err.txt
rc=$?
[ $rc -eq 1 ] && grep -qF "other.kvidx: not a regular file" err.txt ||
    fail "a FIFO in the place of an index: exit $rc, '$(cat err.txt)'"

# ---- a build, and a search that waits for it
awk 'BEGIN {
    srand(7); pool = "";
    for (i = 0; i < 4096; ++i) pool = pool substr("ACGT", int(rand() * 4) + 1, 1);
    for (r = 0; r < 300000; ++r) printf(">read_%d\n%s\n", r, substr(pool, (r * 37) % 3900 + 1, 150));
}' >big.fa
for signal in INT TERM; do
    "$cli" index --force big.fa >/dev/null 2>err.txt &
    pid=$!
    pids+=($pid)
    wait_for_text err.txt "Building index" 300 || fail "the build never started"
    sleep 0.3
    expect_end $pid $signal "index build" 0
done
"$cli" index --force big.fa >/dev/null 2>build.txt &
builder=$!
pids+=($builder)
wait_for_text build.txt "Building index" 300
cp reads.fa waiting.fa
"$cli" search queries.fa waiting.fa >/dev/null 2>err.txt &
pid=$!
pids+=($pid)
if wait_for_text err.txt "Waiting for another index build" 100; then
    expect_end $pid INT "search waiting for another build"
else
    kill -KILL $pid 2>/dev/null
    echo "skipped: the build ended before the search had to wait for it"
fi
kill -KILL $builder 2>/dev/null

# ---- one long alignment: a long low-complexity read against the same query
awk 'BEGIN { s = ""; for (i = 0; i < 200000; ++i) s = s "A"; print ">polyA"; print s }' >polya.fa
cp polya.fa polya-db.fa
"$cli" index -q polya-db.fa >/dev/null 2>&1
"$cli" search -q polya.fa polya-db.fa >/dev/null 2>err.txt &
pid=$!
pids+=($pid)
sleep 1
expect_end $pid TERM "long alignment" 0

if [ $failures -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "signals: all checks passed"
