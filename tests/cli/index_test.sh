#!/usr/bin/env bash
# End-to-end tests of `varnelle-cli index`, as a user runs it.
# Usage: index_test.sh VARNELLE_CLI TEST_DATA_FOLDER GOLDEN_FOLDER
set -u
cli=$1
data=$2
golden=$3

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Time stamps and the temporary folder differ from run to run.
normalise() {
    sed -E -e 's/\[[0-9]{2}h:[0-9]{2}m:[0-9]{2}s:[0-9]{3}ms\] /[stamp] /' -e "s|$work|WORK|g"
}
# Nothing but the databases and their index files may be left behind.
only() {
    local listing
    listing=$(ls -A | tr '\n' ' ')
    [ "$listing" = "$* " ] || fail "$1...: folder holds '$listing', expected '$* '"
}

# A database of about 50 MB: large enough that a build can be stopped part-way.
make_big() {
    awk 'BEGIN {
        srand(7); pool = "";
        for (i = 0; i < 4096; ++i) pool = pool substr("ACGT", int(rand() * 4) + 1, 1);
        for (r = 0; r < 300000; ++r) {
            printf(">read_%d\n%s\n", r, substr(pool, (r * 37) % 3900 + 1, 150));
        }
    }' >"$1"
}

# Waits until a build's position file has grown, that is until the build is part-way.
wait_part_way() {
    for _ in $(seq 1 3000); do
        if [ -s idx/big.samples.idx ]; then
            return 0
        fi
        sleep 0.01
    done
    return 1
}

# ---- help and arguments
"$cli" --help | grep -q "index" || fail "--help does not list the index command"
"$cli" index --help | grep -q -- "--force" || fail "index --help does not show --force"
if "$cli" index >/dev/null 2>&1; then
    fail "index without a database succeeded"
fi

# ---- a first build, as the golden output shows it
cp "$data/index/golden.fa" tiny.fa
"$cli" index tiny.fa >out.txt 2>err.txt
rc=$?
[ $rc -eq 0 ] || fail "first build: exit $rc"
{ cat out.txt; cat err.txt; } | normalise >actual.txt
diff -u "$golden/cli/index_tiny.txt" actual.txt || fail "first build: output differs from the golden file"
rm out.txt err.txt actual.txt
only tiny.fa tiny.kvidx tiny.kvidx.fingerprint

# ---- up to date: checked, not rebuilt
inode=$(stat -c %i tiny.kvidx)
"$cli" index tiny.fa >/dev/null 2>err.txt || fail "second run failed"
grep -q "Building index" err.txt && fail "an up-to-date index was rebuilt"
[ "$(stat -c %i tiny.kvidx)" = "$inode" ] || fail "an up-to-date index was replaced"

# ---- --force rebuilds and replaces the file
"$cli" index --force tiny.fa >/dev/null 2>err.txt || fail "--force failed"
grep -q "Building index" err.txt || fail "--force did not rebuild"
[ "$(stat -c %i tiny.kvidx)" != "$inode" ] || fail "--force did not replace the index file"

# ---- an index older than its database is rebuilt
inode=$(stat -c %i tiny.kvidx)
touch tiny.fa
"$cli" index tiny.fa >/dev/null 2>err.txt || fail "rebuilding an outdated index failed"
[ "$(stat -c %i tiny.kvidx)" != "$inode" ] || fail "an outdated index was kept"
rm err.txt

# ---- a missing database: one line, exit 1, nothing created
"$cli" index missing.fa >out.txt 2>err.txt
rc=$?
[ $rc -eq 1 ] || fail "missing database: exit $rc"
[ "$(cat err.txt)" = "varnelle-cli: Could not read or find file: missing.fa" ] ||
    fail "missing database: stderr '$(cat err.txt)'"
[ -s out.txt ] && fail "missing database: output on stdout"
rm out.txt err.txt
only tiny.fa tiny.kvidx tiny.kvidx.fingerprint

# ---- several databases: the good ones are indexed, the exit code reports the bad one
cp tiny.fa second.fa
"$cli" index missing.fa second.fa >out.txt 2>/dev/null
rc=$?
[ $rc -eq 1 ] || fail "missing and good database: exit $rc"
[ -f second.kvidx ] || fail "the good database after a missing one was not indexed"
grep -q "^$work/second.kvidx: 4 sequences, 10 k-mer occurrences$" out.txt ||
    fail "summary line: '$(cat out.txt)'"
rm second.fa second.kvidx second.kvidx.fingerprint out.txt

# ---- a file without records: indexed, with a warning
printf 'just some notes\n' >notes.txt
"$cli" index notes.txt >/dev/null 2>err.txt || fail "notes.txt: not indexed"
grep -qx "varnelle-cli: warning: notes.txt holds no FASTA or FASTQ records; its index holds no k-mers" err.txt ||
    fail "notes.txt: no warning"
rm notes.txt notes.kvidx notes.kvidx.fingerprint err.txt

# ---- a damaged index is refused in one line, and --force mends it
truncate -s 2000 tiny.kvidx
touch -d '+1 hour' tiny.kvidx
"$cli" index tiny.fa >/dev/null 2>err.txt
rc=$?
[ $rc -eq 1 ] || fail "damaged index: exit $rc"
[ "$(wc -l <err.txt)" -eq 2 ] || fail "damaged index: expected the reading text and one error line"
tail -n 1 err.txt | grep -q "^varnelle-cli: $work/tiny.kvidx: the file is truncated.*; delete the file and the next search rebuilds it$" ||
    fail "damaged index: '$(tail -n 1 err.txt)'"
"$cli" index --force tiny.fa >/dev/null 2>&1 || fail "--force did not mend a damaged index"
rm err.txt
only tiny.fa tiny.kvidx tiny.kvidx.fingerprint

# ---- a build that is killed leaves no index and no temporary file the next build trips over
make_big big.fa
"$cli" index big.fa >/dev/null 2>&1 &
pid=$!
wait_part_way || fail "killed build: never got part-way"
kill -KILL $pid
wait $pid 2>/dev/null
[ -e big.kvidx ] && fail "killed build: an index file appeared"
"$cli" index big.fa >out.txt 2>/dev/null || fail "the build after a killed one failed"
grep -q "big.kvidx: 300000 sequences, 5400000 k-mer occurrences" out.txt ||
    fail "the build after a killed one: '$(cat out.txt)'"
rm out.txt
only big.fa big.kvidx big.kvidx.fingerprint tiny.fa tiny.kvidx tiny.kvidx.fingerprint

# ---- in a log the share read appears at most once a second; --verbose shows every one
begin=$(date +%s)
"$cli" index --force big.fa >/dev/null 2>err.txt || fail "index --force big.fa failed"
seconds=$(($(date +%s) - begin))
lines=$(grep -c 'Indexing  ' err.txt)
[ "$lines" -ge 1 ] && [ "$lines" -le $((seconds + 1)) ] ||
    fail "$lines share lines in a log of a $seconds s build"
"$cli" index --force --verbose big.fa >/dev/null 2>err.txt || fail "index --verbose failed"
[ "$(grep -c 'Indexing  ' err.txt)" -eq 30 ] || fail "--verbose: not every share line"
rm err.txt

# ---- an interrupted build (Ctrl-C) cleans up and says so
cp big.kvidx big.before
"$cli" index --force big.fa >/dev/null 2>err.txt &
pid=$!
wait_part_way || fail "interrupted build: never got part-way"
kill -INT $pid
wait $pid
rc=$?
[ $rc -eq 130 ] || fail "interrupted build: exit $rc"
[ "$(tail -n 1 err.txt)" = "varnelle-cli: interrupted" ] || fail "interrupted build: '$(tail -n 1 err.txt)'"
cmp -s big.kvidx big.before || fail "interrupted build: the previous index was changed"
rm big.before err.txt
only big.fa big.kvidx big.kvidx.fingerprint tiny.fa tiny.kvidx tiny.kvidx.fingerprint

# ---- two builds of one database at once: the second waits, both succeed, one good index
cp big.kvidx big.before
"$cli" index --force big.fa >/dev/null 2>err1.txt &
first=$!
wait_part_way || fail "concurrent builds: the first never got part-way"
"$cli" index --force big.fa >/dev/null 2>err2.txt
rc2=$?
wait $first
rc1=$?
[ $rc1 -eq 0 ] && [ $rc2 -eq 0 ] || fail "concurrent builds: exit $rc1 and $rc2"
grep -q "Waiting for another index build in $work/ to finish ..." err2.txt ||
    fail "concurrent builds: the second did not wait"
cmp -s big.kvidx big.before || fail "concurrent builds: the index differs from a single build's"
rm big.before err1.txt err2.txt
only big.fa big.kvidx big.kvidx.fingerprint tiny.fa tiny.kvidx tiny.kvidx.fingerprint

# ---- a build killed while the index is current: its files go at the next run
"$cli" index --force big.fa >/dev/null 2>&1 &
pid=$!
wait_part_way || fail "killed rebuild: never got part-way"
kill -KILL $pid
wait $pid 2>/dev/null
[ -d idx ] || fail "killed rebuild: no temporary files to clean up"
"$cli" index big.fa >/dev/null 2>err.txt || fail "the run after a killed rebuild failed"
grep -q "Building index" err.txt && fail "killed rebuild: the current index was rebuilt"
rm err.txt
only big.fa big.kvidx big.kvidx.fingerprint tiny.fa tiny.kvidx tiny.kvidx.fingerprint

# ---- every change of the database is seen, whatever its time stamp
mkdir stale && cd stale || exit 1
records() { for r in "$@"; do printf '>%s\n%s\n' "$r" "ACGTACGTAAAAAAAC$r$r"; done; }
for change in shorter reordered cp-p appended; do
    records a b c >db.fa
    "$cli" index db.fa >/dev/null 2>&1 || fail "$change: first build failed"
    stamp=$(stat -c %y db.fa)
    case $change in
    shorter) records c >db.fa ;;
    reordered) records b c a >db.fa ;;
    cp-p) records b a >new.fa && touch -d '2001-01-01' new.fa && cp -p new.fa db.fa && rm new.fa ;;
    appended) records d >>db.fa ;;
    esac
    [ $change = cp-p ] || touch -d "$stamp" db.fa
    "$cli" index db.fa >out.txt 2>err.txt || fail "$change: exit $?"
    grep -q "db.kvidx is outdated: db.fa .*; rebuilding it" err.txt || fail "$change: no reason given"
    expected=$(grep -c '>' db.fa)
    grep -q "db.kvidx: $expected sequences" out.txt || fail "$change: '$(cat out.txt)'"
done
rm db.fa db.kvidx db.kvidx.fingerprint out.txt err.txt
cd .. && rmdir stale

# ---- the user's files are never overwritten or deleted
mkdir own && cd own || exit 1
printf '>a\nACGTACGT\n' >x.kvidx
cp x.kvidx before
for force in "" --force; do
    "$cli" index $force x.kvidx >/dev/null 2>err.txt
    rc=$?
    [ $rc -eq 1 ] || fail "database named like its index ($force): exit $rc"
    grep -q "the database has the name of its own index file" err.txt || fail "x.kvidx: '$(cat err.txt)'"
    grep -q "delete" err.txt && fail "x.kvidx: the message asks to delete the database"
    cmp -s x.kvidx before || fail "x.kvidx ($force): the database was changed"
done
rm x.kvidx before err.txt
printf '>a\nACGTACGT\n' >reads.fa
printf 'mine\n' >reads.diagonals
mkdir idx && printf 'mine\n' >idx/other.samples.idx && printf 'mine\n' >idx/notes.idx.txt
"$cli" index reads.fa >/dev/null 2>&1 || fail "reads.fa beside the user's files: not indexed"
[ "$(cat reads.diagonals idx/other.samples.idx idx/notes.idx.txt | tr -d '\n')" = mineminemine ] ||
    fail "the user's files beside the database were changed or deleted"
cd .. && rm -r own

# ---- the index elsewhere: --index-dir, and the user's cache folder beside a read-only folder
mkdir ro && cp tiny.fa ro/reads.fa
"$cli" index --index-dir elsewhere ro/reads.fa >out.txt 2>err.txt || fail "--index-dir: exit $?"
index=$(ls elsewhere/reads-*.kvidx 2>/dev/null)
[ -n "$index" ] && [ -f "$index.fingerprint" ] || fail "--index-dir: no index in elsewhere: $(ls -A elsewhere)"
[ "$(ls -A ro)" = reads.fa ] || fail "--index-dir: the database's folder holds '$(ls -A ro)'"
grep -q "^$work/$index: 4 sequences" out.txt || fail "--index-dir: summary '$(cat out.txt)'"
"$cli" search --index-dir elsewhere ro/reads.fa ro/reads.fa >/dev/null 2>err.txt || fail "search --index-dir: exit $?"
grep -q "Building index" err.txt && fail "search --index-dir: the index was rebuilt"
grep -q "Reading index $work/$index ..." err.txt || fail "search --index-dir: the progress does not name the index"
touch -d '2001-01-01' ro/reads.fa
"$cli" search --index-dir elsewhere ro/reads.fa ro/reads.fa >/dev/null 2>err.txt || fail "search --index-dir, changed: exit $? ($(tail -n 30 err.txt))"
grep -q "is outdated: reads.fa" err.txt || fail "--index-dir: a changed database was not noticed"
[ "$(ls -A ro)" = reads.fa ] || fail "--index-dir: the database's folder holds '$(ls -A ro)'"
rm -r elsewhere
# Root writes to a folder whatever its mode: it gets a read-only mount of its own instead.
read_only() {
    if [ "$(id -u)" -ne 0 ]; then
        chmod 555 ro && "$@"
        local rc=$?
        chmod 755 ro
        return $rc
    fi
    unshare --mount sh -c 'mount --bind ro ro && mount -o remount,ro,bind ro && exec "$@"' sh "$@"
}
if [ "$(id -u)" -ne 0 ] || unshare --mount sh -c 'mount --bind ro ro && mount -o remount,ro,bind ro' 2>/dev/null; then
    XDG_CACHE_HOME="$work/cache" read_only "$cli" index ro/reads.fa >out.txt 2>err.txt ||
        fail "read-only folder: exit $? ($(cat err.txt))"
    index=$(ls cache/varnelle/reads-*.kvidx 2>/dev/null)
    [ -n "$index" ] || fail "read-only folder: no index in the cache folder"
    grep -q "Index of reads.fa: $work/cache/varnelle/reads-" err.txt || fail "read-only folder: the progress does not say where the index goes"
    XDG_CACHE_HOME="$work/cache" read_only "$cli" search -q ro/reads.fa ro/reads.fa >out.txt 2>err.txt ||
        fail "read-only folder: search exit $?"
    grep -q "^Query: " out.txt || fail "read-only folder: no result"
    rm -r cache
else
    echo "skipped: the read-only folder (running as root without a way to mount read-only)"
fi
[ "$(ls -A ro)" = reads.fa ] || fail "read-only folder: it holds '$(ls -A ro)'"
rm -r ro out.txt err.txt

# ---- on a terminal the percentages become one progress bar
if command -v script >/dev/null; then
    script -qec "'$cli' index --force big.fa" /dev/null >tty.txt 2>&1
    grep -q $'\r.*Indexing big.fa \[#*  *\] ' tty.txt || fail "no progress bar on a terminal"
    grep -q "Indexing  " tty.txt && fail "the percentages were printed line by line on a terminal"
    rm tty.txt
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all index checks passed"
