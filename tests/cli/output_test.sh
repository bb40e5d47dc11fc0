#!/usr/bin/env bash
# End-to-end tests of where `varnelle-cli search` writes: checked writes, special targets, files
# that must never be overwritten, replaced files that keep their mode and links.
# Usage: output_test.sh VARNELLE_CLI TEST_DATA_FOLDER
set -u
cli=$1
data=$2

work=$(cd "$(mktemp -d)" && pwd -P)
cleanup() {
    [ -n "${mounted:-}" ] && umount "$mounted" 2>/dev/null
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
# Checks the exit code $1 and that standard error (err.txt) is one line holding $2.
expect_failure() {
    local rc=$1 expected=$2 what=$3
    [ "$rc" -eq 1 ] || fail "$what: exit $rc, expected 1"
    [ "$(wc -l <err.txt)" -eq 1 ] || fail "$what: $(wc -l <err.txt) lines on stderr, expected 1"
    grep -qF -- "$expected" err.txt || fail "$what: said '$(cat err.txt)', expected '$expected'"
}
# No temporary file of an output may be left in the work folder.
no_temporaries() {
    ! ls -A | grep -q '\.tmp-' || fail "$1: a temporary file was left: $(ls -A | grep '\.tmp-')"
}
search() {
    "$cli" search -q "$@" queries.fa reads.fa
}

search >expected.txt 2>err.txt || fail "the first search failed: $(cat err.txt)"
search --export expected.fa >/dev/null || fail "the first export failed"
[ "$(wc -c <expected.txt)" -gt 8192 ] || fail "the result is too small for the full-disk cases"

# ---- write errors: exit 1, one line naming the cause
search >/dev/full 2>err.txt
expect_failure $? "standard output: cannot write: No space left on device" "> /dev/full"
search -o /dev/full 2>err.txt
expect_failure $? "/dev/full: cannot write: No space left on device" "-o /dev/full"
search --export /dev/full >/dev/null 2>err.txt
expect_failure $? "/dev/full: cannot write: No space left on device" "--export /dev/full"
search 2>err.txt >&-
expect_failure $? "standard output: cannot write: Bad file descriptor" "closed stdout"
# The reader closes its end at once: every write meets a pipe without reader.
search 2>err.txt | (exec 0<&-; sleep 3)
expect_failure "${PIPESTATUS[0]}" "standard output: cannot write: Broken pipe" "closed pipe"

# A file size limit stands in for a full disk (SIGXFSZ ignored, so writes fail with EFBIG).
printf 'kept\n' >kept.txt
cp kept.txt before.txt
chmod 600 kept.txt
(trap '' XFSZ; ulimit -f 4; search -o kept.txt 2>err.txt)
expect_failure $? "kept.txt: cannot write: File too large" "-o past the size limit"
cmp -s kept.txt before.txt || fail "-o past the size limit changed the old file"
no_temporaries "-o past the size limit"
(trap '' XFSZ; ulimit -f 4; search >>kept.txt 2>err.txt)
expect_failure $? "standard output: cannot write: File too large" ">> past the size limit"
cmp -s kept.txt before.txt || fail ">> past the size limit left a half-written result"

# A really full file system, where this machine lets the test mount one.
mkdir full
if unshare -m true 2>/dev/null; then
    unshare -m bash -c '
        cd "$1" && mount -t tmpfs -o size=8k none full || exit 3
        "$2" search -q -o full/out.txt queries.fa reads.fa 2>err1.txt; echo $? >rc1.txt
        ls -A full >left.txt
        "$2" search -q queries.fa reads.fa >full/stdout.txt 2>err2.txt; echo $? >rc2.txt
        stat -c %s full/stdout.txt >size2.txt' _ "$work" "$cli"
    if [ -f rc1.txt ]; then
        cp err1.txt err.txt
        expect_failure "$(cat rc1.txt)" "full/out.txt: cannot write: No space left on device" "-o on a full disk"
        [ ! -s left.txt ] || fail "-o on a full disk left '$(cat left.txt)'"
        cp err2.txt err.txt
        expect_failure "$(cat rc2.txt)" "standard output: cannot write: No space left on device" "> on a full disk"
        [ "$(cat size2.txt)" = 0 ] || fail "> on a full disk left $(cat size2.txt) bytes"
    else
        echo "skipped: cannot mount a tmpfs here"
    fi
else
    echo "skipped: no mount namespace for a full file system"
fi

# ---- never onto a file of the same search, whatever the name
cp reads.fa reads.orig
cp queries.fa queries.orig
search >/dev/null # the index exists
cp reads.kvidx reads.kvidx.orig
ln -s reads.fa link-to-reads.fa
ln reads.fa hardlink.fa
for target in reads.fa ./reads.fa link-to-reads.fa hardlink.fa queries.fa reads.kvidx; do
    search -o "$target" >/dev/null 2>err.txt
    expect_failure $? "a file this search uses" "-o $target"
    search --export "$target" >/dev/null 2>err.txt
    expect_failure $? "a file this search uses" "--export $target"
done
search -o same.txt --export same.txt 2>err.txt
expect_failure $? "-o and --export both name same.txt" "-o and --export on one file"
printf 'old\n' >result.txt
ln -s result.txt result-link.txt
search -o result.txt --export result-link.txt 2>err.txt
expect_failure $? "--export result-link.txt is result.txt" "--export onto the -o file by a link"
search >>reads.fa 2>err.txt
expect_failure $? "standard output is $work/reads.fa, a file this search uses" ">> reads.fa"
cmp -s reads.fa reads.orig || fail "the database was changed"
cmp -s queries.fa queries.orig || fail "the query was changed"
cmp -s reads.kvidx reads.kvidx.orig || fail "the index was changed"

# ---- regular files: replaced when complete, mode kept, links kept
printf 'old\n' >private.txt
chmod 600 private.txt
search -o private.txt || fail "-o onto an existing file failed"
cmp -s private.txt expected.txt || fail "-o did not replace the old file"
[ "$(stat -c %a private.txt)" = 600 ] || fail "-o changed the mode 600 to $(stat -c %a private.txt)"
printf 'old\n' >real.txt
ln -s real.txt link.txt
search -o link.txt --export link.fa || fail "-o onto a symbolic link failed"
[ -L link.txt ] || fail "-o replaced the symbolic link"
cmp -s real.txt expected.txt || fail "-o did not write the link's target"
cmp -s link.fa expected.fa || fail "--export to a new file differs"
no_temporaries "regular files"

# ---- special targets are written in place
search -o - >dash.txt || fail "-o - failed"
[ ! -e ./- ] || fail "-o - created a file named '-'"
cmp -s dash.txt expected.txt || fail "-o - is not standard output"
search -o /dev/stdout >devstdout.txt || fail "-o /dev/stdout failed"
cmp -s devstdout.txt expected.txt || fail "-o /dev/stdout is not standard output"
ln -s /dev/stdout stdout-link
search -o stdout-link >linked.txt || fail "-o to a link to /dev/stdout failed"
[ -L stdout-link ] || fail "-o replaced a link to /dev/stdout"
cmp -s linked.txt expected.txt || fail "-o to a link to /dev/stdout is not standard output"
search -o /dev/null || fail "-o /dev/null failed"
[ -c /dev/null ] || fail "/dev/null is no longer a device"
mkfifo pipe
cat pipe >from-pipe.txt &
reader=$!
search -o pipe || fail "-o FIFO failed"
wait $reader
[ -p pipe ] || fail "-o replaced the FIFO"
cmp -s from-pipe.txt expected.txt || fail "the FIFO's reader got another result"
search -o >(cat >substituted.txt) --export >(cat >substituted.fa) || fail "process substitution failed"
for _ in $(seq 1 100); do
    [ -s substituted.fa ] && [ -s substituted.txt ] && break
    sleep 0.05
done
sleep 0.2
cmp -s substituted.txt expected.txt || fail "-o >(...) got another result"
cmp -s substituted.fa expected.fa || fail "--export >(...) got another export"
no_temporaries "special targets"

if [ $failures -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "outputs: all checks passed"
