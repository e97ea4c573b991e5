#!/usr/bin/env bash
# Resident memory of the agent with every step doing its real work: the
# end-to-end test (testing/e2e/cluster_test.sh) brings up the single-master
# cluster (real containerd, the kubelet, etcd and the control plane, the
# secrets of the seeder's store) and, once the master's agent has run 100
# cycles, hands over the agent's memory lines from /proc/PID/status; this
# prints them with the goal beside them.
#
# One run takes about ten minutes and much of the machine: it runs at a low
# priority and refuses to start while another end-to-end run is going (two
# clusters on one machine slow each other down and skew the figures). Needs
# root, like the test.
#
#   bench/agent_rss_cluster.sh NUVRA_BINARY   (a Release build's executable)
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
nuvra="${1:?usage: agent_rss_cluster.sh NUVRA_BINARY}"
[ -x "$nuvra" ] || { echo "agent_rss_cluster: no executable at $nuvra" >&2; exit 1; }
if pgrep -f cluster_test.sh >/dev/null; then
  echo "agent_rss_cluster: another end-to-end run is going; try again when it is done" >&2
  exit 1
fi

out="$(mktemp /tmp/nuvra-agent-rss.XXXXXX)"
log="$(mktemp /tmp/nuvra-agent-rss-log.XXXXXX)"
trap 'rm -f "$out" "$log"' EXIT

if ! NUVRA_E2E_REACH=cluster NUVRA_E2E_AGENT_RSS="$out" \
  nice -n 10 bash "$src/testing/e2e/cluster_test.sh" "$nuvra" >"$log" 2>&1; then
  tail -40 "$log" >&2
  echo "agent_rss_cluster: the end-to-end run failed" >&2
  exit 1
fi
[ -s "$out" ] || { echo "agent_rss_cluster: the run gave no figures" >&2; exit 1; }

# "VmRSS:\t  12345 kB" and the like; the goal is 8 MiB resident.
awk -F'\t' '
  /^cycles:/ { cycles = $2 + 0; next }
  { kb = $2 + 0; sub(/:$/, "", $1); printf "%-8s %8d KiB %7.1f MiB\n", $1, kb, kb / 1024 }
  END { printf "after %d cycles of the master agent; goal: VmRSS at most 8.0 MiB\n", cycles }
' "$out"
