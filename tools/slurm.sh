#!/usr/bin/env bash
# Starts a one-node Slurm cluster on this machine (munged, slurmctld and
# slurmd, with their configuration and state in private directories), runs
# tools/slurm-check.R against it with the package under test, and stops
# exactly the daemons it started, by pid, even when something fails.
# Prints "N passed, M failed" and exits non-zero on any failure. Needs root.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  echo "make slurm needs root, to run the daemons as root and munge" >&2
  exit 1
fi

missing=()
command -v slurmctld >/dev/null 2>&1 || missing+=(slurm-wlm)
command -v munged >/dev/null 2>&1 || missing+=(munge)
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi
bash tools/deps.sh Rcpp future future.batchtools nanoparquet || exit 1

state=$(mktemp -d /var/tmp/corvalen-slurm.XXXXXX)
chmod 755 "$state"
# munged refuses a socket directory that others may write to, so its
# directory lies under /run, owned by the munge user.
munge_dir=$(mktemp -d /run/corvalen-munge.XXXXXX)
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null
  done
  rm -rf "$state" "$munge_dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

lib="$state/lib"
mkdir -p "$lib"
: >"$state/Makevars"
bash tools/install-to.sh "$lib" "$state/Makevars" >"$state/install.log" 2>&1 || {
  cat "$state/install.log" >&2
  exit 1
}

# munge: a key of this cluster's own, readable by munge alone.
chown munge:munge "$munge_dir"
chmod 755 "$munge_dir"
dd if=/dev/urandom of="$munge_dir/munge.key" bs=1024 count=1 status=none
chown munge:munge "$munge_dir/munge.key"
chmod 400 "$munge_dir/munge.key"
su -s /bin/sh munge -c "munged --socket=$munge_dir/munge.socket \
  --key-file=$munge_dir/munge.key --pid-file=$munge_dir/munged.pid \
  --log-file=$munge_dir/munged.log --seed-file=$munge_dir/munged.seed" || {
  echo "munged did not start" >&2
  exit 1
}
for _ in $(seq 50); do
  [ -s "$munge_dir/munged.pid" ] && break
  sleep 0.1
done
pids+=("$(cat "$munge_dir/munged.pid")")

host=$(hostname -s)
node=$(slurmd -C | head -n 1 | sed "s/^NodeName=[^ ]*/NodeName=$host/")
mkdir -p "$state/ctld" "$state/spool"
cat >"$state/slurm.conf" <<CONF
ClusterName=corvalen
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
SlurmctldPort=16817
SlurmdPort=16818
AuthType=auth/munge
AuthInfo=socket=$munge_dir/munge.socket
CredType=cred/munge
StateSaveLocation=$state/ctld
SlurmdSpoolDir=$state/spool
SlurmctldPidFile=$state/slurmctld.pid
SlurmdPidFile=$state/slurmd.pid
SlurmctldLogFile=$state/slurmctld.log
SlurmdLogFile=$state/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
$node State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$state/slurm.conf"

slurmctld -D -i >"$state/slurmctld.out" 2>&1 &
pids+=("$!")
slurmd -D >"$state/slurmd.out" 2>&1 &
pids+=("$!")

idle=""
for _ in $(seq 120); do
  idle=$(sinfo -h -N -o "%t" 2>/dev/null | head -n 1)
  [ "$idle" = "idle" ] && break
  sleep 0.5
done
if [ "$idle" != "idle" ]; then
  echo "the Slurm node did not become idle (state: ${idle:-none})" >&2
  tail -n 20 "$state/slurmctld.log" "$state/slurmd.log" >&2
  exit 1
fi
sinfo

work="$state/work"
mkdir -p "$work"
status=0
root=$PWD
(cd "$work" && R_LIBS="$lib" Rscript "$root/tools/slurm-check.R" "$root") || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 20 "$state/slurmctld.log" "$state/slurmd.log" >&2
fi
exit "$status"
