#!/usr/bin/env bash
# Runs workflow/Snakefile on a real SLURM cluster: starts munged, slurmctld and slurmd on
# 127.0.0.1 with their own key, configuration, ports and folders in a temporary folder, submits
# every job through `--cluster sbatch`, compares the merged result in every output format with
# one search over the whole files, and stops the daemons it started. Needs root (slurmd starts
# jobs as their owner) and Debian's slurm-wlm, munge and snakemake; exit 77 (skipped) otherwise.
# Usage: slurm_test.sh VARNELLE_CLI
set -u
cli=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
snakefile=$here/../../workflow/Snakefile

if [ "$(id -u)" -ne 0 ]; then
    echo "the cluster test needs root to start slurmd; skipped"
    exit 77
fi
for tool in snakemake munged slurmctld slurmd sbatch srun sinfo squeue scancel; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is not installed (scripts/deps installs slurm-wlm, munge and snakemake); skipped"
        exit 77
    fi
done

# A short path: munged's socket path must fit a Unix socket address.
work=$(mktemp -d /tmp/varnelle-slurm.XXXXXX)
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Every daemon runs in the foreground under `timeout`, so none outlives the test even when the
# test itself is killed before its exit trap runs.
daemons=()
start_daemon() {
    timeout -k 10 480 "$@" >>"$work/daemons.log" 2>&1 &
    daemons+=($!)
}
stop_cluster() {
    if [ ${#daemons[@]} -gt 1 ]; then
        scancel --quiet --user root 2>/dev/null
        for _ in $(seq 50); do
            [ -z "$(squeue -h 2>/dev/null)" ] && break
            sleep 0.2
        done
    fi
    # Stopping `timeout` passes the signal on to its daemon; slurmd first, munged last.
    local i
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
        kill "${daemons[i]}" 2>/dev/null
        wait "${daemons[i]}" 2>/dev/null
    done
    daemons=()
}
cleanup() {
    stop_cluster
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Two ports free now, for slurmctld and slurmd.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')

# munged with a fresh key on its own socket.
(umask 077 && head -c 1024 /dev/urandom >"$work/munge.key")
start_daemon munged --foreground --force --key-file="$work/munge.key" \
    --socket="$work/munge.sock" --pid-file="$work/munged.pid" \
    --log-file="$work/munged.log" --seed-file="$work/munge.seed"
for _ in $(seq 50); do
    [ -S "$work/munge.sock" ] && break
    sleep 0.1
done
[ -S "$work/munge.sock" ] || {
    fail "munged did not start: $(tail -3 "$work/daemons.log")"
    exit 1
}

# One node, this host, reached on 127.0.0.1; its hardware line as slurmd itself reports it.
host=$(hostname -s)
node=$(slurmd -C | head -1)
mkdir "$work/state" "$work/spool"
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=varnelletest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge.sock
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
MailProg=/bin/true
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
$node NodeAddr=127.0.0.1 NodeHostname=$host State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
start_daemon slurmctld -D -i
start_daemon slurmd -D
state=""
for _ in $(seq 100); do
    state=$(sinfo -h -o %t 2>/dev/null)
    [ "$state" = idle ] && break
    sleep 0.2
done
if [ "$state" != idle ]; then
    fail "the cluster did not come up (node state '$state'): $(tail -5 "$work/slurmctld.log")"
    exit 1
fi
srun --quiet hostname >"$work/srun.txt" 2>&1 || fail "srun hostname: $(cat "$work/srun.txt")"

cd "$work" || exit 1
python3 "$here/make_shard_data.py" || exit 1
mkdir logs
# Snakemake looks for finished cluster jobs every 10 s, every second with CI=true.
export CI=true
# The first format builds every part, index and partial result as cluster jobs; the later
# ones only merge again.
for f in text tsv paf json blast6 blast7 sam; do
    "$cli" search -q --format "$f" --min-matches 60 -o "whole.$f" queries.fa reads1.fa reads2.fq ||
        fail "search --format $f over the whole files"
    snakemake -s "$snakefile" --jobs 4 --cluster "sbatch --parsable -c 1 -o logs/%j.out" \
        --config queries=queries.fa databases=reads1.fa,reads2.fq shards=2 chunks=2 \
        format="$f" out="merged.$f" options="--min-matches 60 -t 1" cli="$cli" \
        >"snakemake-$f.log" 2>&1 || fail "the workflow for $f failed: $(tail -5 "snakemake-$f.log")"
    # SAM's @PG line records the command line.
    cmp -s <(grep -v '^@PG' "whole.$f") <(grep -v '^@PG' "merged.$f") ||
        fail "merged $f differs: $(diff "whole.$f" "merged.$f" | head -5)"
done

# 2 database splits, 4 indexes and 8 searches are SLURM jobs; the query split and the 7 merges
# run beside Snakemake.
jobs=$(cat snakemake-*.log | grep -c "with external jobid")
[ "$jobs" -eq 14 ] || fail "$jobs jobs went through sbatch, expected 14"
[ "$(ls logs | wc -l)" -eq 14 ] || fail "$(ls logs | wc -l) SLURM job logs, expected 14"
[ "$(grep -l '^rule merge:' logs/*.out | wc -l)" -eq 0 ] || fail "a merge went through sbatch"
[ "$(grep -l '^rule search:' logs/*.out | wc -l)" -eq 8 ] || fail "not 8 searches as cluster jobs"
[ "$(ls varnelle-work/results | wc -l)" -eq 8 ] || fail "not 2 x 2 x 2 search results"

pids=$(cat munged.pid slurmctld.pid slurmd.pid)
stop_cluster
for pid in $pids; do
    ! kill -0 "$pid" 2>/dev/null || fail "daemon $pid still runs after the shutdown"
done
[ "$failures" -eq 0 ] && echo "cluster workflow tests passed"
[ "$failures" -eq 0 ]
