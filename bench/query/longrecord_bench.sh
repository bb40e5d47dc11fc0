#!/usr/bin/env bash
# Very long records: search time of one 50 Mbase record, and how soon Ctrl-C ends a search that
# is inside such an alignment.
#
# Databases of one record each (made by awk, seeded, so every run sees the same data):
#   random   LENGTH random bases; the query is 2,000 bases cut from its middle (one hit).
#   lowcplx  LENGTH bases of A with a C at every 97th position; the query is 2,000 bases of
#            "AAAAAAAC" followed by 12 random bases, repeated (no hit; the common-run search of
#            the aligner looks its probes up in the long runs of A).
#   polya    POLYA_LENGTH bases of A with a C at every 97th position, searched with its own first
#            2,000 bases with a C at every 89th instead (one long low-complexity alignment).
# For each: the index is built first (not timed), then one search runs to its end or TIMEOUT,
# timed by /usr/bin/time (wall time, peak resident memory), then another search gets SIGINT
# DELAY seconds in, and the time from the signal to its exit is printed.
#
# Usage: bench/query/longrecord_bench.sh [BUILD_DIR]       (default build/perf-rel)
# Environment: OUT (data folder, default bench/out/longrecord), LENGTH (record length, default
# 50000000), POLYA_LENGTH (default 200000), TIMEOUT (seconds, default 600), DELAY (seconds before SIGINT, default 5), THREADS
# (default 1), CLEAN=1 (delete the generated data at the end).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/perf-rel}
out=${OUT:-bench/out/longrecord}
length=${LENGTH:-50000000}
polyaLength=${POLYA_LENGTH:-200000}
timeout=${TIMEOUT:-600}
delay=${DELAY:-5}
threads=${THREADS:-1}
cli=$build/src/cli/varnelle-cli
[ -x "$cli" ] || { echo "no $cli: build the release tree first" >&2; exit 1; }
mkdir -p "$out"

# ---- data
if [ ! -s "$out/random.fa" ]; then
    awk -v n="$length" 'BEGIN { srand(7); printf ">random\n"; b = "ACGT";
        for (i = 0; i < n; i += 100) { s = ""; for (k = 0; k < 100 && i + k < n; ++k)
            s = s substr(b, int(rand() * 4) + 1, 1); printf "%s", s }
        printf "\n" }' >"$out/random.fa"
    # head ends the pipe early, so tail's status is left out.
    query=$(tail -c +$((length / 2)) "$out/random.fa" | head -c 2000 || true)
    printf ">q_random\n%s\n" "$query" >"$out/random.query.fa"
fi
if [ ! -s "$out/lowcplx.fa" ]; then
    awk -v n="$length" 'BEGIN { printf ">lowcplx\n"; a = "";
        for (k = 1; k < 97; ++k) a = a "A"; unit = "C" a;
        for (i = 0; i + 97 <= n; i += 97) printf "%s", unit;
        for (; i < n; ++i) printf "A"; printf "\n" }' >"$out/lowcplx.fa"
    awk 'BEGIN { srand(5); printf ">q_lowcplx\n"; b = "ACGT";
        for (r = 0; r < 100; ++r) { printf "AAAAAAAC";
            for (k = 0; k < 12; ++k) printf "%s", substr(b, int(rand() * 4) + 1, 1) }
        printf "\n" }' >"$out/lowcplx.query.fa"
fi

if [ ! -s "$out/polya.fa" ]; then
    awk -v n="$polyaLength" 'BEGIN { printf ">polya\n";
        for (i = 0; i < n; ++i) printf "%s", (i % 97 == 48 ? "C" : "A"); printf "\n" }' \
        >"$out/polya.fa"
    awk 'BEGIN { printf ">q_polya\n";
        for (i = 0; i < 2000; ++i) printf "%s", (i % 89 == 44 ? "C" : "A"); printf "\n" }' \
        >"$out/polya.query.fa"
fi

for set in random lowcplx polya; do
    "$cli" index -q "$out/$set.fa" >/dev/null
    cat "$out/$set.fa" "$out/$set.kvidx" >/dev/null # warm the page cache
    echo "== $set ($(($(wc -c <"$out/$set.fa") - ${#set} - 3)) bases)"
    /usr/bin/time -f "search: %e s wall, %M KB peak" \
        timeout "$timeout" "$cli" search -q -t "$threads" --format tsv \
        "$out/$set.query.fa" "$out/$set.fa" >"$out/$set.hits.tsv" ||
        echo "search: ended by the timeout of $timeout s or failed (status $?)"
    echo "hits: $(grep -vc '^#' "$out/$set.hits.tsv" || true)"

    "$cli" search -q -t "$threads" --format tsv "$out/$set.query.fa" "$out/$set.fa" \
        >/dev/null 2>&1 &
    pid=$!
    sleep "$delay"
    if kill -INT "$pid" 2>/dev/null; then
        start=$(date +%s%N)
        status=0
        wait "$pid" || status=$?
        end=$(date +%s%N)
        echo "SIGINT after $delay s: exit status $status, $(((end - start) / 1000000)) ms later"
    else
        wait "$pid" || true
        echo "SIGINT after $delay s: the search had already ended"
    fi
done

[ "${CLEAN:-0}" != 1 ] || rm -rf "$out"
