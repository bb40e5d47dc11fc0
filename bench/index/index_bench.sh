#!/usr/bin/env bash
# Index build beside `cp` + `sync` of the same database, peak memory, and the time to open the
# finished index, on generated FASTA databases of 150-base reads (warm page cache).
#
# Usage: bench/index/index_bench.sh [BUILD_DIR] [SIZE_BYTES...]
#   defaults: build/bench, sizes 100000000 1000000000 2200000000
# Environment: ROUNDS (default 3) build and copy runs per size, side by side; the medians count.
#              KEEP=1 keeps the generated databases and indexes in bench/out/.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000000 1000000000 2200000000)
rounds=${ROUNDS:-3}

[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELLE_BUILD_TESTS=OFF \
        -DVARNELLE_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target gen_reads varnelle-cli index_open_bench >/dev/null
cli=$build/src/cli/varnelle-cli

mkdir -p bench/out
now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-12s %8s %9s %9s %6s %8s %9s  %s\n' database "cp+sync" build ratio MB/s "RSS MB" \
    "open ms" "(medians of $rounds runs; open: warm / index file dropped from the cache)"
for size in "${sizes[@]}"; do
    db=bench/out/index-bench-$size.fa
    [ -f "$db" ] || "$build/bench/sequence/gen_reads" --size "$size" --seed 42 -o "$db"
    copy=bench/out/index-bench-$size.copy
    log=bench/out/index-bench-$size.log
    cat "$db" >/dev/null # warm the page cache
    : >"$log"
    copies=()
    builds=()
    memories=()
    cpus=()
    for ((round = 1; round <= rounds; ++round)); do
        sync
        start=$(now)
        cp "$db" "$copy"
        sync
        copies+=("$(awk "BEGIN { print $(now) - $start }")")
        rm -f "$copy"
        sync

        start=$(now)
        /usr/bin/time -f 'maxrss %M cpu %U %S' -o "$log.time" "$cli" index --force "$db" >>"$log" 2>&1
        builds+=("$(awk "BEGIN { print $(now) - $start }")")
        memories+=("$(awk '/^maxrss/ { print $2 / 1024 }' "$log.time")")
        cpus+=("$(awk '/^maxrss/ { print $4 + $5 }' "$log.time")")
    done
    copyTime=$(printf '%s\n' "${copies[@]}" | median)
    buildTime=$(printf '%s\n' "${builds[@]}" | median)
    memory=$(printf '%s\n' "${memories[@]}" | sort -g | tail -n 1)
    open=$("$build/bench/index/index_open_bench" "$db")
    openWarm=$(echo "$open" | sed -E 's/.*warm median ([0-9.]+) ms.*/\1/')
    openCold=$(echo "$open" | sed -E 's/.*cold median ([0-9.]+) ms.*/\1/')
    printf '%-12s %7.2fs %8.2fs %8.2fx %6.0f %8.0f %4s/%-4s  builds %s s (cpu %s s), copies %s s\n' \
        "$((size / 1000000)) MB" "$copyTime" "$buildTime" \
        "$(awk "BEGIN { print $buildTime / $copyTime }")" \
        "$(awk "BEGIN { print $size / 1e6 / $buildTime }")" "$memory" "$openWarm" "$openCold" \
        "${builds[*]}" "${cpus[*]}" "${copies[*]}"
    echo "    $open"
    rm -f "$log.time"
    if [ "${KEEP:-0}" != 1 ]; then
        rm -f "$db" "${db%.fa}.kvidx" "$log"
    fi
done
echo "targets: build <= 3x cp+sync at 1 GB; peak RSS <= 1024 MB (<= 300 MB at 100 MB); open < 20 ms"
echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine slows the CPU-bound build more than the copy)"
