#!/usr/bin/env bash
# End-to-end tests of the inputs people have: compressed databases and queries, queries through
# pipes, UTF-16 query files, and databases that cannot be read next to ones that can.
# Usage: inputs_test.sh VARNELLE_CLI TEST_DATA_FOLDER
set -u
cli=$1
data=$2

work=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# True when two index files differ at most in their stored database name (of equal length).
same_index() {
    local nameEnd
    nameEnd=$((30 + 2 * $(od -An -t u4 -j 26 -N 4 "$1" | tr -d ' ')))
    [ "$(stat -c %s "$1")" -eq "$(stat -c %s "$2")" ] &&
        cmp -l "$1" "$2" | awk -v end=$nameEnd '$1 > end { bad = 1 } END { exit bad }'
}

# Twins with names of one length, so that their indexes differ only in the stored name.
mkdir plain gzip_ multi bgzf_
cp "$data/search/reads.fa" plain/reads.fa.pl
cp "$data/search/queries.fa" queries.fa
gzip -c plain/reads.fa.pl >gzip_/reads.fa.gz
# Two gzip members, split in the middle of a line.
head -c 12345 plain/reads.fa.pl | gzip -c >multi/reads.fa.gz
tail -c +12346 plain/reads.fa.pl | gzip -c >>multi/reads.fa.gz
bgzip -c plain/reads.fa.pl >bgzf_/reads.fa.gz

# ---- a compressed database gives exactly the hits of its uncompressed twin
"$cli" search -q --format paf queries.fa plain/reads.fa.pl >plain.paf 2>err.txt ||
    fail "plain search failed: $(cat err.txt)"
[ "$(wc -l <plain.paf)" -gt 0 ] || fail "the plain search found nothing"
for kind in gzip_ multi bgzf_; do
    "$cli" search -q --format paf queries.fa "$kind/reads.fa.gz" >"$kind.paf" 2>err.txt
    rc=$?
    [ $rc -eq 0 ] || fail "$kind search exited $rc: $(cat err.txt)"
    cmp -s plain.paf "$kind.paf" || fail "$kind database gives other hits than its twin"
    [ -f "$kind/reads.fa.kvidx" ] || fail "$kind: no index reads.fa.kvidx"
    same_index plain/reads.fa.kvidx "$kind/reads.fa.kvidx" ||
        fail "$kind: the index differs from the uncompressed twin's"
done
[ -f gzip_/reads.fa.kvgzi ] || fail "no access points beside the gzip index"
[ -f bgzf_/reads.fa.kvgzi ] || fail "no block table beside the BGZF index"
# Without the access point file the search makes it again and finds the same.
rm -f gzip_/reads.fa.kvgzi
"$cli" search -q --format paf queries.fa gzip_/reads.fa.gz >again.paf 2>err.txt
cmp -s plain.paf again.paf || fail "gzip without access points gives other hits"
[ -f gzip_/reads.fa.kvgzi ] || fail "the search did not keep the access points it made"
"$cli" search -q --format paf --export pairs.fa queries.fa gzip_/reads.fa.gz >/dev/null 2>err.txt ||
    fail "export from a gzip database failed: $(cat err.txt)"
[ "$(grep -c '^>' pairs.fa)" -eq $((2 * $(wc -l <plain.paf))) ] || fail "export misses pairs"

# ---- a truncated or damaged compressed database is an error naming the file and byte
mkdir cut bad
size=$(stat -c %s gzip_/reads.fa.gz)
head -c $((size / 2)) gzip_/reads.fa.gz >cut/reads.fa.gz
"$cli" index cut/reads.fa.gz >out.txt 2>err.txt
[ $? -eq 1 ] || fail "indexing a truncated gzip file did not exit 1"
grep -q "cut/reads.fa.gz: the compressed data end early at byte $((size / 2))" err.txt ||
    fail "truncated gzip: '$(cat err.txt)'"
head -c $(($(stat -c %s bgzf_/reads.fa.gz) - 100)) bgzf_/reads.fa.gz >cut/reads2.fa.gz
"$cli" search -q queries.fa cut/reads2.fa.gz >out.txt 2>err.txt
[ $? -eq 1 ] || fail "searching a truncated BGZF file did not exit 1"
grep -q "truncated" err.txt || fail "truncated BGZF: '$(cat err.txt)'"
cp gzip_/reads.fa.gz bad/reads.fa.gz
printf '\xff\xff\xff\xff\xff\xff\xff\xff' | dd of=bad/reads.fa.gz bs=1 seek=5000 conv=notrunc 2>/dev/null
"$cli" index bad/reads.fa.gz >out.txt 2>err.txt
[ $? -eq 1 ] || fail "indexing a damaged gzip file did not exit 1"
grep -q "bad/reads.fa.gz: damaged compressed data at byte" err.txt ||
    fail "damaged gzip: '$(cat err.txt)'"

# ---- a database that cannot be read is left out with a warning, also under -q; exit 1
printf 'just a note\n' >note.txt
"$cli" search -q --format paf queries.fa note.txt plain/reads.fa.pl >mixed.paf 2>err.txt
[ $? -eq 1 ] || fail "a database without records did not give exit status 1"
grep -q "warning: no FASTA or FASTQ records in .*note.txt" err.txt ||
    fail "no warning for note.txt under -q: '$(cat err.txt)'"
cmp -s plain.paf mixed.paf || fail "the readable database was not searched as usual"
"$cli" search -q --format paf queries.fa cut/reads.fa.gz plain/reads.fa.pl >mixed.paf 2>err.txt
[ $? -eq 1 ] || fail "a truncated database did not give exit status 1"
grep -q "warning: .*cut/reads.fa.gz.*truncated" err.txt || fail "no warning naming the truncated db"
cmp -s plain.paf mixed.paf || fail "the readable database beside a truncated one was not searched"

# ---- a UTF-16 database is refused with a clear message
iconv -f UTF-8 -t UTF-16 plain/reads.fa.pl >reads16.fa
"$cli" index reads16.fa >out.txt 2>err.txt
[ $? -eq 1 ] || fail "indexing a UTF-16 database did not exit 1"
grep -q "reads16.fa: UTF-16 text cannot be indexed" err.txt || fail "UTF-16 db: '$(cat err.txt)'"

# ---- a database cannot be a pipe
"$cli" search -q queries.fa <(cat plain/reads.fa.pl) >out.txt 2>err.txt
[ $? -eq 1 ] || fail "a database pipe did not exit 1"
grep -qE "not a regular file|is a pipe or device" err.txt || fail "database pipe: '$(cat err.txt)'"

# ---- queries: standard input, pipes, compressed, UTF-16, all giving the same hits
"$cli" search -q --format paf queries.fa plain/reads.fa.pl >expected.paf
gzip -c queries.fa >queries.fa.gz
iconv -f UTF-8 -t UTF-16 queries.fa >queries16.fa # with byte-order mark
check_query() {
    local what=$1
    shift
    "$@" >got.paf 2>err.txt
    local rc=$?
    [ $rc -eq 0 ] || fail "$what: exit $rc: $(cat err.txt)"
    cmp -s expected.paf got.paf || fail "$what gives other hits"
}
check_query "query from stdin" "$cli" search -q --format paf - plain/reads.fa.pl <queries.fa
check_query "gzip query from stdin" "$cli" search -q --format paf - plain/reads.fa.pl <queries.fa.gz
check_query "query through a pipe path" "$cli" search -q --format paf <(cat queries.fa) plain/reads.fa.pl
check_query "gzip query file" "$cli" search -q --format paf queries.fa.gz plain/reads.fa.pl
check_query "UTF-16 query file" "$cli" search -q --format paf queries16.fa plain/reads.fa.pl
second=$(grep -b '^>query_2' queries.fa | cut -d: -f1)
"$cli" search -q --format paf "[$second]-" plain/reads.fa.pl <queries.fa >prefix.paf 2>err.txt ||
    fail "prefix on stdin failed: $(cat err.txt)"
[ -s prefix.paf ] && ! grep -q '^query_1' prefix.paf || fail "the prefix on stdin did not pick query_2"
iconv -f UTF-8 -t UTF-16LE queries.fa >nomark.fa
"$cli" search -q nomark.fa plain/reads.fa.pl >out.txt 2>err.txt
[ $? -eq 1 ] || fail "a UTF-16 query without mark was not refused"
grep -q "NUL bytes" err.txt || fail "UTF-16 without mark: '$(cat err.txt)'"

exit $((failures > 0))
