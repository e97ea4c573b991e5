#!/usr/bin/env bash
# End-to-end: nuvra brings up a real Kubernetes 1.20.2 cluster on this
# machine, in one of two shapes:
#
#   one master (the default): a master configured from one daemon.yaml, and
#     a worker on containerd; the master is killed and restarted and keeps
#     its CA.
#   three masters (--masters 3): three masters bootstrapped as "nuvra setup
#     --bootstrap bare" does for a three-master cluster, each with its own
#     seeder and store, one etcd cluster and one CA, and a worker on Docker
#     (the distribution's dockerd) joining through its API proxy; one master
#     is killed (the worker stays Ready, its proxy still answers, etcd keeps
#     quorum) and restarted (it rejoins with its CA); then the seeder
#     installs a re-stamped agent, published through its manifest, on the
#     worker.
#
# Each node is a network namespace of its own (all joined by a bridge in a
# namespace of the test's, the "switch") holding private mount, PID, UTS
# and cgroup namespaces over a temporary root (testing/e2e/node.sh). Stub
# programs stand in only for what would change the real host: systemctl (a
# small service manager that runs the container runtimes, the kubelet and
# the agent as processes), modprobe, sysctl writes and swapoff. Everything
# else is real: `nuvra setup`, the seeders serving the "nuvraagent" store,
# the agents, containerd, dockerd, the kubelet (installed by the agent from
# a loopback URL), etcd and the control plane as the agent's static pods,
# the add-ons. Images that are not built here run as stand-ins made by
# scripts/build-kubernetes.sh, each as the user of the image it stands for.
#
# The kubelet sets a few global kernel settings when it starts; they are
# saved first and restored at the end. At the end the test checks that
# nothing of the host changed: mounts, namespaces, processes, files.
#
# The run prints, per node, the seconds from its agent's start to each
# milestone (kubelet running, API server answering, Node Ready,
# control-plane pods Ready, worker Ready).
#
# With --demo it brings up the masters only, prints where the first one's
# status file, metrics, logs and administrator kubeconfig are, and keeps the
# cluster running until Ctrl-C, then takes everything down the same way.
#
#   cluster_test.sh [--demo] [--masters 1|3] NUVRA_BINARY
set -euo pipefail

demo=false masters=1
while [ $# -gt 1 ]; do
  case "$1" in
    --demo) demo=true; shift ;;
    --masters) masters="$2"; shift 2 ;;
    *) break ;;
  esac
done
usage="usage: cluster_test.sh [--demo] [--masters 1|3] NUVRA_BINARY"
case "$masters" in 1|3) ;; *) echo "$usage" >&2; exit 2 ;; esac
src="$(cd "$(dirname "$0")/../.." && pwd)"
nuvra="$(readlink -f "${1:?$usage}")"
[ "$(id -u)" -eq 0 ] || { echo "cluster_test: must run as root" >&2; exit 1; }
[ -x "$nuvra" ] || { echo "cluster_test: no nuvra binary at $1" >&2; exit 1; }
for tool in ip unshare nsenter python3 openssl ctr containerd dockerd curl sha256sum objcopy; do
  command -v "$tool" >/dev/null || { echo "cluster_test: missing $tool" >&2; exit 1; }
done
kube="$(bash "$src/scripts/build-kubernetes.sh")"

# How far the run goes. The stages, in order:
#   runtime   the masters' namespaces and temporary roots, their loopback
#             download servers, containerd (through the service manager's
#             stand-in) with the local images imported
#   agent     `nuvra setup` (with three masters: the bare bootstrap
#             profile), the seeders serving the store and the agents
#             running their cycles (status file, metrics, conditions)
#   cluster   the kubelet installed from the loopback URL, etcd and the
#             control plane as static pods, the add-ons, the Node's status,
#             annotation, conditions and master label, the NuvraNode
#             definition; one master: an etcd backup; three masters: one
#             master package and one CA, a three-member etcd cluster, every
#             API server answering
#   worker    a worker joins (three masters: on Docker, through its proxy)
#   restart   a master killed and restarted keeps its CA, and the kubelets
#             reach it again; three masters: while it is down the worker
#             stays Ready, its proxy answers and etcd keeps quorum
#   update    (three masters) the seeder installs a re-stamped agent from
#             its manifest on the worker, which stays Ready
# NUVRA_E2E_REACH, when set, names the last stage instead.
stages="runtime agent cluster worker restart update"
reach="${NUVRA_E2E_REACH:-update}"
case " $stages " in
  *" $reach "*) ;;
  *) echo "cluster_test: NUVRA_E2E_REACH=$reach is no stage" >&2; exit 2 ;;
esac
# NUVRA_E2E_AGENT_RSS, when set, names a file that receives the first
# master agent's "VmRSS:", "VmHWM:", "RssAnon:" and "RssFile:" lines from
# /proc/PID/status at the end of the "cluster" stage, then a line
# "cycles:" with the number of cycles the agent had run by then (at least
# 100 unless that took longer than rss_wait seconds). For it the agent
# cycles every 5 s (the configuration's node_monitor_period) instead of
# every 10 s, so that 100 cycles take minutes, not a quarter of an hour.
rss_file="${NUVRA_E2E_AGENT_RSS:+$(realpath -m "$NUVRA_E2E_AGENT_RSS")}"
rss_cycles=100 rss_wait=900
monitor_period=10s
[ -n "$rss_file" ] && monitor_period=5s

version=1.20.2
run_id="nuvra-e2e-$$"
tmp="$(mktemp -d /tmp/nuvra-e2e.XXXXXX)"
subnet=10.213.$(($$ % 200 + 20))
switch_netns="$run_id-switch"
master_nodes=()
declare -A node_addr=() node_ordinal=() node_runtime=() node_group=()
for ((i = 0; i < masters; i++)); do
  master_nodes+=("master$i")
  node_addr[master$i]="$subnet.$((10 + i))"
  node_ordinal[master$i]=$i
  node_runtime[master$i]=containerd
  node_group[master$i]=master
done
nodes=("${master_nodes[@]}" worker)
node_addr[worker]="$subnet.20" node_ordinal[worker]=0 node_group[worker]=worker
node_runtime[worker]=containerd
[ "$masters" -eq 3 ] && node_runtime[worker]=docker
master_ips=()
for m in "${master_nodes[@]}"; do master_ips+=("${node_addr[$m]}"); done
# Three masters take the bare bootstrap profile's road: `nuvra setup
# --bootstrap bare` writes daemon.yaml, and the rest of the test's settings
# come as an extension archive.
bootstrap=false
[ "$masters" -eq 3 ] && bootstrap=true

declare -A node_unshare=() node_pid=() node_netns=() agent_start=()
node_pidns=""  # every PID namespace a node had
kernel_settings=(vm.overcommit_memory vm.panic_on_oom kernel.panic kernel.panic_on_oops
  kernel.keys.root_maxkeys kernel.keys.root_maxbytes)
declare -A saved_kernel=()
step_name=""
timings=()

log() { echo "cluster_test: $*" >&2; }
step() { step_name="$*"; log "--- ${*:+$* }($SECONDS s)"; }
isMaster() { [[ "$1" == master* ]]; }

# mark NODE WHAT: the seconds from the node's agent start to now.
mark() {
  local t=$((SECONDS - agent_start[$1]))
  timings+=("$(printf '%-8s %-28s %4d s' "$1" "$2" "$t")")
  log "time: $1: $2 $t s after its agent's start"
}
printTimings() {
  [ "${#timings[@]}" -gt 0 ] || return 0
  log "seconds from each agent's start:"
  printf '  %s\n' "${timings[@]}" >&2
}

# ------------------------------------------------------------ the host's state
hostState() {
  # Mount points other than the namespaces other programs on this machine
  # make and remove at any time.
  echo "== mounts"
  awk '{print $5, $9}' /proc/self/mountinfo | grep -v -e '^/run/netns/' -e '^/mnt/sandboxing' | sort
  echo "== files"
  local p
  for p in /etc/nuvra /opt/nuvra /etc/kubernetes /srv/kubernetes /var/lib/kubelet \
    /var/lib/nuvra /etc/containerd /opt/cni /etc/cni /mnt/master-pd /var/log/nuvra \
    /var/log/nuvra-e2e /etc/systemd/system/nuvra.service /etc/systemd/system/nuvra-kubelet.service \
    /etc/systemd/system/nuvra-seeder.service /usr/local/sbin/systemctl /usr/local/sbin/modprobe \
    /usr/local/sbin/sysctl /usr/local/sbin/swapoff /usr/local/sbin/runc /run/nuvra-e2e-systemd \
    /etc/hosts /etc/hostname \
    /etc/docker /etc/default/docker /etc/default/nuvra-docker /etc/systemd/system/docker.service.d \
    /var/lib/docker /var/lib/containerd /run/docker.sock /run/containerd /usr/local/bin/docker; do
    if [ -e "$p" ]; then
      find "$p" -xdev -printf '%p %m %s %T@\n' 2>/dev/null | sort
    else
      echo "$p absent"
    fi
  done
  echo "== hostname $(hostname)"
  echo "== kernel"
  for p in "${kernel_settings[@]}"; do echo "$p $(sysctl -n "$p")"; done
}

saveKernelSettings() {
  local k
  for k in "${kernel_settings[@]}"; do saved_kernel[$k]="$(sysctl -n "$k")"; done
}

restoreKernelSettings() {
  local k
  for k in "${!saved_kernel[@]}"; do
    [ "$(sysctl -n "$k")" = "${saved_kernel[$k]}" ] || sysctl -q -w "$k=${saved_kernel[$k]}" >/dev/null
  done
}

# --------------------------------------------------------------------- nodes
# The cgroups of a node, one per hierarchy, below this test's own cgroup.
nodeCgroups() {
  local node="$1" controllers path dir
  while IFS=: read -r _ controllers path; do
    case "$controllers" in
      "") dir=/sys/fs/cgroup/unified ;;
      name=systemd) dir=/sys/fs/cgroup/systemd ;;
      *) dir="/sys/fs/cgroup/$controllers" ;;
    esac
    [ -d "$dir" ] && echo "$dir${path%/}/$run_id-$node"
  done </proc/self/cgroup
}

# The nodes' network: a bridge in a namespace of its own, the "switch", with
# one veth pair to each node's eth0.
makeNetwork() {
  local n
  ip netns add "$switch_netns"
  ip -n "$switch_netns" link set lo up
  ip -n "$switch_netns" link add br0 type bridge
  ip -n "$switch_netns" link set br0 up
  for n in "${nodes[@]}"; do
    node_netns[$n]="$run_id-$n"
    ip netns add "${node_netns[$n]}"
    ip -n "${node_netns[$n]}" link set lo up
    ip -n "$switch_netns" link add "p-$n" type veth peer name eth0 netns "${node_netns[$n]}"
    ip -n "$switch_netns" link set "p-$n" master br0 up
    ip -n "${node_netns[$n]}" addr add "${node_addr[$n]}/24" dev eth0
    ip -n "${node_netns[$n]}" link set eth0 up
    ip -n "${node_netns[$n]}" route add default via "$subnet.1" dev eth0 onlink
  done
}

bootNode() {
  local node="$1" cg
  mkdir -p "$tmp/$node"
  rm -f "$shared/booted-$run_id-$node"
  for cg in $(nodeCgroups "$node"); do
    mkdir -p "$cg"
    case "$cg" in
      */cpuset/*) cat "$(dirname "$cg")/cpuset.cpus" >"$cg/cpuset.cpus"
                  cat "$(dirname "$cg")/cpuset.mems" >"$cg/cpuset.mems" ;;
    esac
  done
  (
    for cg in $(nodeCgroups "$node"); do echo "$BASHPID" >"$cg/cgroup.procs"; done
    exec ip netns exec "${node_netns[$node]}" unshare --mount --uts --pid --cgroup --fork \
      --kill-child --mount-proc --propagation private \
      python3 "$src/testing/e2e/node_init.py" bash "$src/testing/e2e/node.sh" "$tmp/$node" \
      "$run_id-$node" "$shared" >"$tmp/$node-boot.log" 2>&1
  ) &
  node_unshare[$node]=$!
  local i
  for i in $(seq 100); do
    [ -f "$shared/booted-$run_id-$node" ] && break
    kill -0 "${node_unshare[$node]}" 2>/dev/null || { cat "$tmp/$node-boot.log" >&2; fail "node $node did not boot"; }
    sleep 0.1
  done
  [ -f "$shared/booted-$run_id-$node" ] || { cat "$tmp/$node-boot.log" >&2; fail "node $node did not boot in time"; }
  node_pid[$node]="$(cat "/proc/${node_unshare[$node]}/task/${node_unshare[$node]}/children" | awk '{print $1}')"
  [ -n "${node_pid[$node]}" ] || fail "no init process for node $node"
  node_pidns+=" $(readlink "/proc/${node_pid[$node]}/ns/pid")"
}

# Whether a process of the PID namespace NS is still there.
inPidNamespace() {
  local p
  [ -n "$1" ] || return 1
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}

# Ends every process of the node: the PID namespace dies with its first
# process, which dies with the unshare the test started.
haltNode() {
  local node="$1" cg i
  [ -n "${node_unshare[$node]:-}" ] || return 0
  local ns
  ns="$(readlink "/proc/${node_pid[$node]}/ns/pid" 2>/dev/null)"
  kill -KILL "${node_unshare[$node]}" 2>/dev/null || true
  wait "${node_unshare[$node]}" 2>/dev/null || true
  for i in $(seq 100); do
    inPidNamespace "$ns" || break
    sleep 0.1
  done
  for i in $(seq 100); do
    [ -z "$(cat $(find $(nodeCgroups "$node") -name cgroup.procs 2>/dev/null) 2>/dev/null)" ] && break
    sleep 0.1
  done
  for cg in $(nodeCgroups "$node"); do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  node_unshare[$node]=""
  node_pid[$node]=""
}

# Runs a command on a node, in all its namespaces.
on() {
  local node="$1"
  shift
  nsenter -t "${node_pid[$node]}" -m -u -n -p -C -- env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"
}

# Starts a long-running program on a node, detached; its output goes to the
# node's /var/log/nuvra-e2e/NAME.log.
daemon() {
  local node="$1" name="$2"
  shift 2
  on "$node" mkdir -p /var/log/nuvra-e2e
  on "$node" setsid -f bash -c \
    'echo $$ >"/run/nuvra-e2e-$0.pid"; exec "$@" >>"/var/log/nuvra-e2e/$0.log" 2>&1' "$name" "$@"
}

# The id of a daemon the test started, or of the agent the service manager's
# stand-in runs.
pidFile() {
  if [ "$1" = agent ]; then echo /run/nuvra-e2e-systemd/nuvra.service.pid; else echo "/run/nuvra-e2e-$1.pid"; fi
}
running() { on "$1" sh -c 'kill -0 "$(cat "$0")"' "$(pidFile "$2")" 2>/dev/null; }

# The daemons whose end fails the test at once ("node:name").
watched=()
unwatch() {
  local w keep=()
  for w in "${watched[@]}"; do [ "$w" = "$1" ] || keep+=("$w"); done
  watched=("${keep[@]}")
}

checkWatched() {
  local w
  for w in "${watched[@]}"; do
    running "${w%%:*}" "${w#*:}" || fail "the ${w#*:} on ${w%%:*} ended"
  done
}

upper() { echo "$tmp/$1/upper"; }

diagnose() {
  local node f
  # The containers' own last words, from the nodes that still run.
  for node in "${nodes[@]}"; do
    [ -n "${node_pid[$node]:-}" ] || continue
    echo "----- $node: containers that ended (last lines of their logs)" >&2
    on "$node" sh -c 'for f in /var/log/pods/*/*/[1-9]*.log; do
      [ -e "$f" ] || continue; echo "-- $f"; tail -n 8 "$f" | cut -c1-300; done' >&2 2>/dev/null || true
  done
  for node in "${nodes[@]}"; do
    [ -d "$(upper "$node")/var/log" ] || continue
    for f in "$(upper "$node")/var/log/nuvra-e2e/"*.log "$(upper "$node")/var/log/nuvra/"*.log \
      "$(upper "$node")/var/log/nuvra-setup.log"; do
      [ -f "$f" ] || continue
      echo "----- $node: $(basename "$f") (last lines)" >&2
      tail -n 40 "$f" >&2
    done
  done
}

fail() {
  log "FAILED${step_name:+ at \"$step_name\"}: $*"
  printTimings
  diagnose
  exit 1
}

# waitFor SECONDS WHAT COMMAND...: polls until the command succeeds.
waitFor() {
  local seconds="$1" what="$2" deadline
  shift 2
  deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what (waited ${seconds} s)"
    checkWatched
    sleep 2
  done
}

cleanup() {
  local rc=$?
  set +e
  [ -n "${demo_sleep:-}" ] && kill "$demo_sleep" 2>/dev/null
  [ -n "${cycle_counter:-}" ] && kill "$cycle_counter" 2>/dev/null && wait "$cycle_counter"
  [ -n "${worker_prep:-}" ] && kill "$worker_prep" 2>/dev/null && wait "$worker_prep"
  local node i
  for ((i = ${#nodes[@]} - 1; i >= 0; i--)); do haltNode "${nodes[$i]}"; done
  for node in "${nodes[@]}"; do
    [ -n "${node_netns[$node]:-}" ] && ip netns delete "${node_netns[$node]}" 2>/dev/null
  done
  ip netns delete "$switch_netns" 2>/dev/null
  restoreKernelSettings
  # Nothing of the host may have changed.
  local changed=""
  hostState >"$tmp/host-after"
  if ! diff -u "$tmp/host-before" "$tmp/host-after" >"$tmp/host-diff"; then
    changed="the host's mounts, files or settings changed:
$(head -n 40 "$tmp/host-diff")"
  fi
  if ip netns list | grep -q "$run_id"; then changed+=" a network namespace is left;"; fi
  for node in "${nodes[@]}"; do
    for cg in $(nodeCgroups "$node"); do
      [ -d "$cg" ] && changed+=" cgroup $cg is left;"
    done
  done
  local p ns
  for p in /proc/[0-9]*; do
    ns="$(readlink "$p/ns/pid" 2>/dev/null)"
    if [ -n "$ns" ] && [[ " $node_pidns " == *" $ns "* ]] ||
      tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q -e "$tmp" -e "$run_id"; then
      changed+=" process ${p#/proc/} ($(tr '\0' ' ' 2>/dev/null <"$p/cmdline" | cut -c1-60)) is left;"
    fi
  done
  rm -rf "$tmp"
  if [ -n "$changed" ]; then
    log "FAILED: $changed"
    [ "$rc" -eq 0 ] && rc=1
  elif [ "$rc" -eq 0 ]; then
    log "passed in $SECONDS s; the host is as it was"
  fi
  exit "$rc"
}

saveKernelSettings
hostState >"$tmp/host-before"
trap cleanup EXIT
trap 'exit 130' INT TERM

# ------------------------------------------------------------ shared files
shared="$tmp/shared"
mkdir -p "$shared/stubs" "$shared/dist" "$shared/images"
cp "$src/testing/e2e/stubs/"* "$shared/stubs/"
cp "$src/testing/e2e/store_put.py" "$shared/"
cp "$nuvra" "$shared/nuvra"
cp "$kube/bin/kubectl" "$shared/kubectl"
cp "$kube/images/"*.tar "$shared/images/"
image() { awk -v n="$1" '$1 == n {print $2}' "$kube/images/list"; }
registry="$(image pause)"

# The downloads the agent makes, as the release hosts lay them out: the
# kubelet and kubectl built from Debian's source, Debian's CNI plugins.
cni_version="$(dpkg-query -W -f='${Version}' containernetworking-plugins | sed 's/[+~-].*//')"
kubelet_url_path="kubernetes-release/release/v$version/kubernetes-node-linux-amd64.tar.gz"
cni_url_path="containernetworking/plugins/releases/download/v$cni_version/cni-plugins-linux-amd64-v$cni_version.tgz"
mkdir -p "$shared/dist/$(dirname "$kubelet_url_path")" "$shared/dist/$(dirname "$cni_url_path")"
cp "$kube/kubernetes-node-linux-amd64.tar.gz" "$shared/dist/$kubelet_url_path"
tar --numeric-owner --owner=0 --group=0 -C /usr/lib/cni -czf "$shared/dist/$cni_url_path" .
kubelet_sha="$(sha256sum "$shared/dist/$kubelet_url_path" | cut -d' ' -f1)"
cni_sha="$(sha256sum "$shared/dist/$cni_url_path" | cut -d' ' -f1)"
# Both hosts publish each archive's digest beside it, which the agent's
# download checks: the Kubernetes host the bare digest, the plugins' release
# page sha256sum's line.
echo "$kubelet_sha" >"$shared/dist/$kubelet_url_path.sha256"
echo "$cni_sha  $(basename "$cni_url_path")" >"$shared/dist/$cni_url_path.sha256"

# The masters' secret store: its TLS certificate and the access keys.
sans="IP:127.0.0.1"
for ip in "${master_ips[@]}"; do sans+=",IP:$ip"; done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=nuvra-e2e-store" \
  -addext "subjectAltName=$sans" -keyout "$tmp/store.key" -out "$shared/store.crt" 2>/dev/null
master_key_id="master-$(openssl rand -hex 4)" master_secret="$(openssl rand -hex 24)"
node_key_id="node-$(openssl rand -hex 4)" node_secret="$(openssl rand -hex 24)"

# yamlText TEXT: TEXT as a double-quoted YAML scalar.
yamlText() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }
# yamlList ITEM...: a flow list of double-quoted texts.
yamlList() {
  local out="" item
  for item in "$@"; do out+="${out:+, }\"$item\""; done
  echo "[$out]"
}

# Who the node is: the settings that the bare bootstrap profile writes
# (without the cluster's name, which comes with the other settings).
nodeIdentity() {
  local node="$1" all
  all="$(yamlList "${master_ips[@]}")"
  if isMaster "$node"; then
    cat <<YAML
node_group: "master"
node_ordinal: ${node_ordinal[$node]}
is_master: true
master_addresses:
  priority_group_1: $all
etcd_addresses:
  priority_group_1: $all
node_address: "${node_addr[$node]}"
master_number: $masters
master_addresses_all: $all
etcd_addresses_all: $all
etcd_addresses_initial: $all
YAML
  else
    cat <<YAML
node_group: "worker"
node_ordinal: ${node_ordinal[$node]}
is_master: false
master_addresses:
  priority_group_1: $all
etcd_addresses:
  priority_group_1: $all
YAML
    # A worker that is not bootstrapped gets its address written too;
    # a bootstrapped one discovers it from the routing table.
    $bootstrap || echo "node_address: \"${node_addr[$node]}\""
  fi
}

# The rest of the agent's configuration of a node: the locally built
# images, the loopback download server, the runtime (containerd without the
# OOM score changes that root may not make here, or the distribution's
# Docker), the cgroup driver of a host without systemd, no connection
# tracking limits (they are the host's), the plain CNI network, the
# masters' store. (A quoted "0%" keeps the type of the defaults' texts.)
nodeSettings() {
  local node="$1" port="$2" m endpoints=""
  for m in "${master_nodes[@]}"; do
    endpoints+="
      $m:
        ordinal: ${node_ordinal[$m]}
        static_address: \"${node_addr[$m]}\""
  done
  cat <<YAML
cluster:
  name: "nuvra-e2e"
  network:
    provider: "cni"
    enablelocaldns: false
nuvra_cloud_provider:
  type: "bare"
etcd_storage:
  path: "/mnt/master-pd"
  device: ""
node_monitor_period: "$monitor_period"
secret_provider:
  type: "nuvraagent"
  nuvraagent:
    endpoints:$endpoints
    port: 0
    tls_certs: $(yamlText "$(cat "$shared/store.crt")")
YAML
  if isMaster "$node"; then
    cat <<YAML
    tls_key: $(yamlText "$(cat "$tmp/store.key")")
    access_key_id: "$master_key_id"
    secret_access_key: "$master_secret"
    access_keys:
      master:
        access_key_id: "$master_key_id"
        secret_access_key: "$master_secret"
        role: "master"
      node:
        access_key_id: "$node_key_id"
        secret_access_key: "$node_secret"
        role: "node"
YAML
  else
    cat <<YAML
    access_key_id: "$node_key_id"
    secret_access_key: "$node_secret"
YAML
  fi
  cat <<YAML
nuvra:
  version:
    k8s: "$version"
    etcd: "$(image etcd | sed 's/.*://')"
    cni: "$cni_version"
  # The local images' registry replaces the public ones: then the kubelet
  # also names its pause image (which Docker needs from it).
  docker_registry:
    override:
      default: "${registry%%/*}"
  docker_image:
    kube_apiserver: "$(image kube-apiserver)"
    kube_controller_manager: "$(image kube-controller-manager)"
    kube_scheduler: "$(image kube-scheduler)"
    kube_proxy: "$(image kube-proxy)"
    kubectl: "$(image kubectl)"
    etcd: "$(image etcd)"
    pause: "$(image pause)"
    addon_manager: "$(image addon-manager)"
    haproxy: "$(image haproxy)"
    scripting: "$(image scripting)"
    cert_updater: "$(image cert-updater)"
  binary_repo:
    override:
      kubernetes_release_storage: "http://127.0.0.1:$port"
      github_releases: "http://127.0.0.1:$port"
  binary:
    kubelet:
      sha256: "$kubelet_sha"
    cni:
      sha256: "$cni_sha"
YAML
  if [ "${node_runtime[$node]}" = containerd ]; then
    cat <<YAML
  containerd:
    config:
      plugins:
        cri:
          restrict_oom_score_adj: true
          sandbox_image: "$(image pause)"
YAML
  fi
  cat <<YAML
  # The machine's disk is shared: no evictions or image collection for it.
  kubelet_config:
    evictionHard:
      imagefs.available: "0%"
      nodefs.available: "0%"
    imageGCHighThresholdPercent: 100
  features:
    cgroup_driver_override: "cgroupfs"
  kube_proxy_flag:
    conntrack_max_per_core: "--conntrack-max-per-core=0"
  setup:
    runtime_fallback_order: "${node_runtime[$node]}"
    packages:
      skip_install: true
    docker_images:
      pull: "false"
YAML
}

# The port of a node's download server, from its settings.
downloadPort() {
  sed -n 's/.*release_storage: "http:\/\/127.0.0.1:\([0-9]*\)".*/\1/p' "$shared/$1-settings.yaml"
}

startDownloads() {
  local node="$1" port="${2:-0}" log
  log="$(upper "$node")/var/log/nuvra-e2e/downloads.log"
  : >"$log" 2>/dev/null || true
  daemon "$node" downloads python3 -u -m http.server --bind 127.0.0.1 --directory /run/e2e/dist "$port"
  waitFor 20 "the download server of $node did not start" grep -q 'Serving HTTP' "$log"
}

# Starts the node's container runtime through the service manager's stand-in:
# containerd, or dockerd (which wants containerd below it).
startRuntime() {
  local node="$1" service="${node_runtime[$1]}"
  on "$node" systemctl start "$service" || fail "$service did not start on $node"
  if [ "$service" = docker ]; then
    waitFor 60 "dockerd did not answer on $node" on "$node" docker version
  else
    waitFor 30 "containerd did not answer on $node" on "$node" ctr version
  fi
}

# Prepares a booted node: host names, the loopback download server, the
# configuration, the runtime with the local images.
prepareNode() {
  local node="$1" n port
  for n in "${nodes[@]}"; do
    echo "${node_addr[$n]} $run_id-$n" | on "$node" tee -a /etc/hosts >/dev/null
  done
  # The "cni" network provider leaves the pod network to the cluster's
  # owner: a bridge of the node's own, as a plain network would be.
  local pods=$((${node_ordinal[$node]} + 1))
  isMaster "$node" || pods=9
  on "$node" mkdir -p /etc/cni/net.d
  on "$node" tee /etc/cni/net.d/10-e2e-bridge.conflist >/dev/null <<JSON
{"cniVersion": "0.4.0", "name": "e2e", "plugins": [
  {"type": "bridge", "bridge": "cni0", "isGateway": true, "hairpinMode": true,
   "ipam": {"type": "host-local", "ranges": [[{"subnet": "10.244.$pods.0/24"}]],
            "routes": [{"dst": "0.0.0.0/0"}]}}]}
JSON
  startDownloads "$node"
  port="$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$(upper "$node")/var/log/nuvra-e2e/downloads.log" | head -n1)"
  nodeSettings "$node" "$port" >"$shared/$node-settings.yaml"
  { nodeIdentity "$node"; cat "$shared/$node-settings.yaml"; } >"$shared/$node-daemon.yaml"
  on "$node" install -D -m 600 "/run/e2e/$node-daemon.yaml" /etc/nuvra/seeder.yaml
  if $bootstrap; then
    # The settings the bootstrap file lacks, as the defaults of an extension.
    mkdir -p "$tmp/ext-$node/templates"
    cp "$shared/$node-settings.yaml" "$tmp/ext-$node/templates/default.yaml"
    mkdir -p "$shared/dist/nuvra-e2e"
    tar --numeric-owner --owner=0 --group=0 --mtime=@0 -C "$tmp/ext-$node" \
      -czf "$shared/dist/nuvra-e2e/$node-e2e.tar.gz" templates
    on "$node" install -D -m 600 "/run/e2e/dist/nuvra-e2e/$node-e2e.tar.gz" \
      /etc/nuvra/extensions/e2e.tar.gz
  else
    on "$node" install -D -m 600 "/run/e2e/$node-daemon.yaml" /etc/nuvra/daemon.yaml
  fi

  if [ "${node_runtime[$node]}" = docker ]; then
    # The distribution's docker client beside the distribution's dockerd,
    # not the machine's own newer client in /usr/local/bin.
    on "$node" rm -f /usr/local/bin/docker
  fi
  startRuntime "$node"
  local f
  for f in "$shared/images/"*.tar; do
    if [ "${node_runtime[$node]}" = docker ]; then
      on "$node" docker load -q -i "/run/e2e/images/$(basename "$f")" >/dev/null
    else
      on "$node" ctr -n k8s.io images import "/run/e2e/images/$(basename "$f")" >/dev/null
    fi || fail "loading $(basename "$f") into $node's runtime failed"
  done
}

setupNode() {
  local node="$1" args=()
  if $bootstrap; then
    args=(--bootstrap bare --cluster-name nuvra-e2e --masters "$(IFS=,; echo "${master_ips[*]}")")
    if isMaster "$node"; then
      args+=(--master "${node_addr[$node]}")
    else
      args+=(--node worker --node-ordinal "${node_ordinal[$node]}")
    fi
  else
    args=(--config /etc/nuvra/daemon.yaml)
  fi
  on "$node" /run/e2e/nuvra setup "${args[@]}" >"$tmp/$node-setup.log" 2>&1 ||
    { tail -n 30 "$tmp/$node-setup.log" >&2; fail "nuvra setup failed on $node"; }
  local f
  for f in /etc/systemd/system/nuvra.service /etc/systemd/system/nuvra-kubelet.service \
    /opt/nuvra/bin/nuvra /var/lib/nuvra/stage-hash-setup /etc/nuvra/daemon.yaml; do
    [ -e "$(upper "$node")$f" ] || fail "setup did not install $f on $node"
  done
}

# The bootstrap file says what the bare profile says of the node.
checkBootstrapFile() {
  local node="$1" f
  f="$(upper "$node")/etc/nuvra/daemon.yaml"
  python3 - "$f" "$node" "${node_ordinal[$node]}" "${master_ips[@]}" <<'PY' ||
import sys, yaml
path, node, ordinal, ips = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
d = yaml.safe_load(open(path))
want = {"node_ordinal": ordinal, "master_addresses": {"priority_group_1": ips},
        "etcd_addresses": {"priority_group_1": ips}}
if node.startswith("master"):
    want.update(is_master=True, node_group="master", node_address=ips[ordinal],
                master_number=len(ips), etcd_addresses_initial=ips, etcd_addresses_all=ips,
                master_addresses_all=ips)
else:
    want.update(is_master=False, node_group="worker")
bad = {k: d.get(k) for k, v in want.items() if d.get(k) != v}
if d.get("nuvra", {}).get("features", {}).get("master_autodiscovery") != "false":
    bad["nuvra.features.master_autodiscovery"] = "not 'false'"
if bad:
    sys.exit("the bootstrap file %s differs: %s" % (path, bad))
PY
    fail "setup --bootstrap bare wrote an unexpected configuration on $node"
}

startAgent() {
  local node="$1"
  daemon "$node" seeder /opt/nuvra/bin/nuvra seeder --config /etc/nuvra/seeder.yaml
  # The agent as its unit runs it, where the seeder checks it.
  on "$node" systemctl start nuvra || fail "the agent's service did not start on $node"
  agent_start[$node]=$SECONDS
  watched+=("$node:seeder" "$node:agent")
}

# The node whose namespace runs the test's kubectl, and the API server it
# asks (a live master's).
api_node=master0
kubectlOn() {
  local node="$1"
  shift
  on "$node" /run/e2e/kubectl --kubeconfig /run/e2e/admin.kubeconfig "$@"
}
kc() { kubectlOn "$api_node" --server "https://${node_addr[$api_node]}:443" "$@"; }

# The administrator kubeconfig from the masters' store, for the test's kubectl.
adminKubeconfig() {
  local f
  f="$(upper master0)/mnt/master-pd/secret-store/data/client/config"
  [ -s "$f" ] && cp "$f" "$shared/admin.kubeconfig"
}

nodeName() { echo "$run_id-$1"; }
nodeNames() { kc get nodes -o 'jsonpath={.items[*].metadata.name}'; }
hasNode() { [[ " $(nodeNames) " == *" $(nodeName "$1") "* ]]; }
caDigest() { on "$1" sha256sum /srv/kubernetes/current/ca.crt | cut -d' ' -f1; }
kubeletRunning() { on "$1" systemctl is-active nuvra-kubelet; }
apiHealthy() {
  [ "$(kubectlOn "${2:-$1}" --server "https://${node_addr[$1]}:443" get --raw /healthz)" = ok ]
}
# etcd and the control plane (one pod of the API server, controller manager
# and scheduler) run as the master's static pods, and are Ready.
staticPodsReady() {
  local ready
  ready="$(kc -n kube-system get pods --field-selector "spec.nodeName=$(nodeName "$1")" \
    -o 'jsonpath={range .items[*]}{.metadata.name}={.status.conditions[?(@.type=="Ready")].status}{" "}{end}')"
  [[ " $ready " == *" etcd-server-$(nodeName "$1")=True "* ]] &&
    [[ " $ready " =~ \ kube-master-[^\ ]*-$(nodeName "$1")=True\  ]]
}
# Whether the node's kubelet renewed its lease after the time EPOCH.
leaseRenewedAfter() {
  local t
  t="$(kc -n kube-node-lease get lease "$(nodeName "$1")" -o 'jsonpath={.spec.renewTime}')"
  [ -n "$t" ] && [ "$(date -d "$t" +%s)" -gt "$2" ]
}
condition() {
  kc get node "$(nodeName "$1")" \
    -o "jsonpath={.status.conditions[?(@.type==\"$2\")].$3}"
}
nodeReady() { [ "$(condition "$1" Ready status)" = True ]; }
kubernetesReady() { [ "$(condition "$1" NuvraAgentKubernetesReady status)" = True ]; }
agentConditions() {
  kc get node "$(nodeName "$1")" -o 'jsonpath={.status.conditions[*].type}' | grep -q NuvraAgent
}
agentAnnotation() {
  [ -n "$(kc get node "$(nodeName "$1")" \
    -o 'jsonpath={.metadata.annotations.nuvra\.example/agent-status}')" ]
}
masterLabel() {
  kc get node "$(nodeName "$1")" -o 'jsonpath={.metadata.labels}' |
    grep -q '"node-role.kubernetes.io/master"'
}
# The controller manager's, the scheduler's and a cloud controller manager's
# insecure ports (10252, 10251, 10253) do not answer on the node's address:
# nothing may reach them unauthenticated.
insecurePortsClosed() {
  local port
  for port in 10251 10252 10253; do
    if on "$1" curl -s -o /dev/null --max-time 5 "http://${node_addr[$1]}:$port/healthz"; then
      fail "port $port answers on $1's address ${node_addr[$1]}"
    fi
  done
}
# Waits for NuvraAgentKubernetesReady to be True on the node: every
# static pod of the node is ready; a failure says which is not.
waitKubernetesReady() {
  local node="$1" deadline=$((SECONDS + 300))
  until kubernetesReady "$node" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "NuvraAgentKubernetesReady is not True on $node" \
      "(waited 300 s): $(condition "$node" NuvraAgentKubernetesReady message 2>&1 | cut -c1-800)"
    checkWatched
    sleep 2
  done
}

# waitEach SECONDS MILESTONE CHECK NODE...: polls CHECK NODE for every
# node at once until it succeeds for each, and times each node's milestone
# from its agent's start.
waitEach() {
  local seconds="$1" milestone="$2" check="$3" deadline node pending
  shift 3
  deadline=$((SECONDS + seconds))
  pending=("$@")
  while [ "${#pending[@]}" -gt 0 ]; do
    local left=()
    for node in "${pending[@]}"; do
      if "$check" "$node" >/dev/null 2>&1; then mark "$node" "$milestone"; else left+=("$node"); fi
    done
    pending=("${left[@]}")
    [ "${#pending[@]}" -gt 0 ] || break
    [ "$SECONDS" -lt "$deadline" ] || fail "$milestone: not on ${pending[*]} (waited ${seconds} s)"
    checkWatched
    sleep 2
  done
}
kubeletInstalledAndRunning() { test -x "$(upper "$1")/opt/nuvra/bin/kubelet" && kubeletRunning "$1"; }
registeredAndReady() { hasNode "$1" && nodeReady "$1"; }

# The demonstration: where things are, then the cluster runs until Ctrl-C.
demoWait() {
  $demo || return 0
  step ""
  printTimings
  cat <<TEXT

A cluster of $masters master(s) runs; the first in the network namespace ${node_netns[master0]}.
  status file:   $(upper master0)/var/lib/nuvra/status-agent.yaml
  metrics:       ip netns exec ${node_netns[master0]} curl -s http://127.0.0.1:11250/metrics
  logs:          $(upper master0)/var/log/nuvra-e2e/ (nuvra: the agent, seeder, containerd)
                 $(upper master0)/var/log/nuvra/ (the kubelet's own log)
  kubeconfig:    $shared/admin.kubeconfig (the administrator's, from the secret store)
  try:           ip netns exec ${node_netns[master0]} $kube/bin/kubectl \\
                   --kubeconfig $shared/admin.kubeconfig get nodes,pods -A
Press Ctrl-C to stop the cluster and remove it.
TEXT
  trap 'exit 0' INT TERM
  sleep infinity &
  demo_sleep=$!
  wait "$demo_sleep"
}

# Ends the run with success after the last stage this run goes to (the
# demonstration shows what stands by then).
stage() {
  local allowed="${stages%%"$reach"*}$reach"
  if [[ " $allowed " != *" $1 "* ]]; then
    demoWait
    step ""
    printTimings
    log "stopping after stage \"$reach\" (NUVRA_E2E_REACH names a later one)"
    exit 0
  fi
}

# Counts the first master agent's cycles: each one rewrites its status file
# (a new file renamed over the old one, with a new modification time).
cycle_counter=""
countCycles() {
  local f
  f="$(upper master0)/var/lib/nuvra/status-agent.yaml"
  local last="" now
  while :; do
    now="$(stat -c %y "$f" 2>/dev/null)" || now=""
    if [ -n "$now" ] && [ "$now" != "$last" ]; then
      echo "$now" >>"$tmp/agent-cycles"
      last="$now"
    fi
    sleep 1
  done
}
cycles() { [ -f "$tmp/agent-cycles" ] && wc -l <"$tmp/agent-cycles" || echo 0; }
enoughCycles() { [ "$(cycles)" -ge "$rss_cycles" ]; }

# The first master agent's memory, for NUVRA_E2E_AGENT_RSS.
sampleAgentMemory() {
  [ -n "$rss_file" ] || return 0
  step "master0: the agent's memory after $rss_cycles cycles"
  local deadline=$((SECONDS + rss_wait)) pid
  until enoughCycles || [ "$SECONDS" -ge "$deadline" ]; do
    checkWatched
    sleep 5
  done
  pid="$(on master0 cat "$(pidFile agent)")"
  { on master0 grep -E '^(VmRSS|VmHWM|RssAnon|RssFile):' "/proc/$pid/status" && printf 'cycles:\t%s\n' "$(cycles)"; } \
    >"$rss_file.tmp" || fail "cannot read the status of the agent (pid $pid in master0)"
  mv -f "$rss_file.tmp" "$rss_file"
  kill "$cycle_counter" 2>/dev/null
  wait "$cycle_counter" 2>/dev/null || true
  cycle_counter=""
  log "the agent's memory after $(cycles) cycles: $(tr '\n\t' '  ' <"$rss_file")"
}

statusFile() { test -s "$(upper "$1")/var/lib/nuvra/status-agent.yaml"; }
metrics() { on "$1" curl -sf http://127.0.0.1:11250/metrics | grep -q '^nuvra_agent_status'; }
seederStatus() {
  test -s "$(upper "$1")/mnt/master-pd/secret-store/data/master/status-master-seeder-${node_ordinal[$1]}.yaml"
}
# statusField NODE FILE KEY: a top-level text of a local status document.
statusField() {
  python3 -c 'import sys, yaml; print((yaml.safe_load(open(sys.argv[1])) or {}).get(sys.argv[2], ""))' \
    "$(upper "$1")/var/lib/nuvra/$2" "$3" 2>/dev/null
}

# The current master package in a master's own store: the greatest name.
masterPackage() {
  local d
  d="$(upper "$1")/mnt/master-pd/secret-store/data/master"
  (cd "$d" 2>/dev/null && ls master-*.tgz 2>/dev/null | LC_ALL=C sort | tail -n 1)
}
# All masters agree on one master package and hold its CA.
oneMasterPackage() {
  local m first="" pkg ca="" d
  for m in "${master_nodes[@]}"; do
    pkg="$(masterPackage "$m")"
    [ -n "$pkg" ] || return 1
    [ -z "$first" ] && first="$pkg"
    [ "$pkg" = "$first" ] || return 1
    d="$(caDigest "$m")" || return 1
    [ -z "$ca" ] && ca="$d"
    [ "$d" = "$ca" ] || return 1
  done
}

# etcd through the agent's own command (etcdctl in the etcd image, with the
# etcd pod's certificates); its output is in the command's log lines.
nuvraEtcdctl() {
  local node="$1"
  shift
  on "$node" /opt/nuvra/bin/nuvra etcd ctl --config /etc/nuvra/daemon.yaml -- "$@" 2>&1
}
etcdMembersStarted() {
  local out
  out="$(nuvraEtcdctl "$1" member list)" || return 1
  [ "$(grep -c ', started, ' <<<"$out")" -eq "$2" ]
}
etcdHealthy() { nuvraEtcdctl "$1" endpoint health | grep -q 'is healthy'; }

# ------------------------------------------------------------------ the run
# eachMaster FUNCTION: FUNCTION MASTER for every master at once (each in a
# subshell of its own, whose failure has said why).
eachMaster() {
  local m pids=() rc=0
  for m in "${master_nodes[@]}"; do
    ("$1" "$m") &
    pids+=($!)
  done
  for m in "${pids[@]}"; do wait "$m" || rc=1; done
  [ "$rc" -eq 0 ] || fail "$1 failed on a master"
}

makeNetwork
step "masters: boot"
for m in "${master_nodes[@]}"; do bootNode "$m"; done
eachMaster prepareNode
stage agent
step "masters: nuvra setup"
setupMaster() {
  setupNode "$1"
  if $bootstrap; then checkBootstrapFile "$1"; fi
}
eachMaster setupMaster
step "masters: agent start-up"
for m in "${master_nodes[@]}"; do startAgent "$m"; done
# The worker's host is prepared while the masters come up (it needs nothing
# of them until its agent starts), when the run goes that far.
worker_prep=""
setupWorker() {
  setupNode worker
  if $bootstrap; then checkBootstrapFile worker; fi
}
if ! $demo && [[ " ${stages%%"$reach"*}$reach " == *" worker "* ]]; then
  log "worker: boot (${node_runtime[worker]}), prepared and set up meanwhile"
  bootNode worker
  (prepareNode worker && setupWorker) >"$tmp/worker-prepare.log" 2>&1 &
  worker_prep=$!
fi
if [ -n "$rss_file" ]; then
  countCycles &
  cycle_counter=$!
fi
for m in "${master_nodes[@]}"; do
  waitFor 120 "the seeder's store of $m holds no seeder status" seederStatus "$m"
  waitFor 120 "the agent of $m wrote no status file" statusFile "$m"
  waitFor 60 "the agent of $m serves no metrics" metrics "$m"
  grep -q NuvraAgent "$(upper "$m")/var/lib/nuvra/status-agent.yaml" ||
    fail "the status file of $m reports no conditions"
done
# They keep running (the later stages check that all along).
if [ "$reach" = agent ]; then
  sleep 30
  checkWatched
fi

stage cluster
waitEach 420 "kubelet running" kubeletInstalledAndRunning "${master_nodes[@]}"
waitFor 300 "no administrator kubeconfig in the store" adminKubeconfig
step "masters: control plane"
waitEach 600 "API server answering" apiHealthy "${master_nodes[@]}"
waitEach 300 "Node Ready" registeredAndReady "${master_nodes[@]}"
# etcd and the API server, controller manager and scheduler pods.
waitEach 300 "control-plane pods Ready" staticPodsReady "${master_nodes[@]}"
step "masters: status, add-ons, labels, ports"
for m in "${master_nodes[@]}"; do
  waitFor 180 "the Node of $m carries no agent conditions" agentConditions "$m"
  waitFor 180 "the Node of $m carries no agent status annotation" agentAnnotation "$m"
  waitFor 180 "the Node of $m carries no master label" masterLabel "$m"
  insecurePortsClosed "$m"
done
waitFor 300 "the NuvraNode definition was not applied" kc get crd nuvranodes.core.nuvra.example
for m in "${master_nodes[@]}"; do
  waitKubernetesReady "$m"
done
if [ "$masters" -gt 1 ]; then
  step "masters: one master package, one CA, one etcd cluster"
  waitFor 120 "the masters do not agree on one master package and CA" oneMasterPackage
  for m in "${master_nodes[@]}"; do
    waitFor 120 "etcd on $m does not list $masters started members" etcdMembersStarted "$m" "$masters"
    apiHealthy "$m" master0 || fail "the API server of $m does not answer from master0"
  done
fi
demoWait
if [ "$masters" -eq 1 ]; then
  step "master0: etcd backup"
  on master0 /opt/nuvra/bin/nuvra etcd backup --config /etc/nuvra/daemon.yaml \
    --file /var/lib/nuvra-e2e-etcd.db >"$tmp/backup.log" 2>&1 ||
    { tail -n 20 "$tmp/backup.log" >&2; fail "nuvra etcd backup failed"; }
  [ -s "$(upper master0)/var/lib/nuvra-e2e-etcd.db" ] || fail "the backup wrote no snapshot"
fi
sampleAgentMemory

stage worker
step "worker: prepared and set up (${node_runtime[worker]})"
wait "$worker_prep" || { cat "$tmp/worker-prepare.log" >&2; fail "preparing the worker failed"; }
step "worker: joins"
startAgent worker
waitEach 420 "kubelet running" kubeletInstalledAndRunning worker
waitEach 600 "worker Ready" registeredAndReady worker
waitFor 180 "the worker's Node carries no agent conditions" agentConditions worker
waitKubernetesReady worker
# The worker reaches the API servers through its local proxy.
viaProxy() { on worker /run/e2e/kubectl --kubeconfig /run/e2e/admin.kubeconfig \
  --server https://127.0.0.1:1443 "$@"; }
waitFor 120 "kubectl through the worker's API proxy gets no answer" viaProxy get --raw /healthz
if [ "${node_runtime[worker]}" = docker ]; then
  on worker docker ps --format '{{.Names}}' | grep -q k8s-api-haproxy ||
    fail "the worker's API proxy does not run under dockerd"
fi

stage restart
if [ "$masters" -eq 1 ]; then
  step "master0: killed and restarted"
  ca_before="$(caDigest master0)"
  [ -n "$ca_before" ] || fail "the master has no CA"
  unwatch master0:seeder
  unwatch master0:agent
  haltNode master0
  bootNode master0
  # The download server's port is in the configuration; it serves again there.
  startDownloads master0 "$(downloadPort master0)"
  startRuntime master0
  startAgent master0
  restarted_at="$(date +%s)"
  waitFor 600 "the API server is not healthy after the restart" apiHealthy master0
  waitFor 300 "the master is not back" hasNode master0
  [ "$(caDigest master0)" = "$ca_before" ] || fail "the restarted master made a new CA"
  # Both kubelets reach the restarted API server with their old certificates.
  waitFor 300 "the master's kubelet renewed no lease after the restart" \
    leaseRenewedAfter master0 "$restarted_at"
  waitFor 300 "the worker's kubelet renewed no lease after the master's restart" \
    leaseRenewedAfter worker "$restarted_at"
  step ""
  printTimings
  log "the cluster came up, the worker joined, the master came back with its CA"
  exit 0
fi

step "master0: killed; the cluster works on"
ca_before="$(caDigest master0)"
[ -n "$ca_before" ] || fail "master0 has no CA"
ready_since="$(condition worker Ready lastTransitionTime)"
unwatch master0:seeder
unwatch master0:agent
haltNode master0
killed_at="$(date +%s)"
api_node=master1
# Longer than the node controller's grace period (40 s): a worker whose
# kubelet lost the API servers would be marked not ready by then.
until [ "$(date +%s)" -gt $((killed_at + 60)) ]; do
  viaProxy get --raw /healthz >/dev/null 2>&1 ||
    fail "kubectl through the worker's API proxy gets no answer while master0 is down"
  checkWatched
  sleep 5
done
waitFor 120 "the worker's kubelet renewed no lease while master0 is down" \
  leaseRenewedAfter worker "$killed_at"
nodeReady worker || fail "the worker is not Ready while master0 is down"
[ "$(condition worker Ready lastTransitionTime)" = "$ready_since" ] ||
  fail "the worker's Ready condition changed while master0 was down"
# A write needs a quorum of etcd's members.
viaProxy -n default create configmap "nuvra-e2e-$(date +%s)" --from-literal=while=master0-down \
  >/dev/null || fail "no write through the worker's proxy while master0 is down"
for m in master1 master2; do
  etcdHealthy "$m" || fail "etcd on $m is not healthy while master0 is down"
done

step "master0: restarted, rejoins"
bootNode master0
startDownloads master0 "$(downloadPort master0)"
startRuntime master0
startAgent master0
restarted_at="$(date +%s)"
waitFor 600 "the API server of master0 is not healthy after its restart" apiHealthy master0 master1
api_node=master0
waitFor 300 "etcd does not list 3 started members after master0's restart" etcdMembersStarted master0 3
waitFor 300 "etcd on master0 is not healthy after its restart" etcdHealthy master0
[ "$(caDigest master0)" = "$ca_before" ] || fail "the restarted master0 made a new CA"
waitFor 300 "master0's kubelet renewed no lease after its restart" \
  leaseRenewedAfter master0 "$restarted_at"
waitFor 300 "master0 is not Ready after its restart" nodeReady master0

stage update
step "worker: the seeder installs a re-stamped agent from its manifest"
# A new agent: the same program with a section of its own, so another digest.
mkdir -p "$shared/dist/nuvra-e2e"
ln "$shared/nuvra" "$shared/dist/nuvra-e2e/nuvra-old"
echo "$run_id $(date -u +%FT%TZ)" >"$tmp/stamp"
objcopy --add-section ".nuvra_e2e_stamp=$tmp/stamp" "$shared/nuvra" "$shared/dist/nuvra-e2e/nuvra-new"
old_sha="$(sha256sum "$shared/nuvra" | cut -d' ' -f1)"
new_sha="$(sha256sum "$shared/dist/nuvra-e2e/nuvra-new" | cut -d' ' -f1)"
[ "$old_sha" != "$new_sha" ] || fail "the re-stamped agent has the old digest"
# One file set per node, matched by group and ordinal, each with the node's
# own configuration and extension: the masters keep their agent, the worker
# gets the new one.
for n in "${nodes[@]}"; do
  binary=nuvra-old
  [ "$n" = worker ] && binary=nuvra-new
  # group, ordinal, the node's download server, then the files, as the
  # node's download server serves them (below /run/e2e/dist) and as
  # installed.
  printf '%s %s %s %s %s %s\n' "${node_group[$n]}" "${node_ordinal[$n]}" "$(downloadPort "$n")" \
    "nuvra-e2e/$binary" "$(upper "$n")/etc/nuvra/daemon.yaml" "nuvra-e2e/$n-e2e.tar.gz"
done | python3 -c '
import hashlib, json, sys
dist = sys.argv[1]
def sha(p): return hashlib.sha256(open(p, "rb").read()).hexdigest()
files = []
for line in sys.stdin:
    group, ordinal, port, binary, config, ext = line.split()
    url = "http://127.0.0.1:%s/" % port
    files.append({"matchNode": [{"group": [group], "ordinal": [int(ordinal)]}], "agent": {
        "binary": {"source": {"url": url + binary}, "sha256": sha(dist + "/" + binary)},
        "config": {"source": {"value": open(config).read()}, "sha256": sha(config)},
        "extensions": {"e2e.tar.gz": {"source": {"url": url + ext}, "sha256": sha(dist + "/" + ext)}}}})
print(json.dumps({"files": files}, indent=1))
' "$shared/dist" >"$shared/manifest.yaml" || fail "cannot write the manifest"
unwatch worker:agent
on master0 env NUVRA_KEY_ID="$master_key_id" NUVRA_SECRET="$master_secret" \
  python3 /run/e2e/store_put.py /run/e2e/store.crt https://127.0.0.1:11251/secret-store \
  data/node/manifest.yaml /run/e2e/manifest.yaml || fail "cannot put the manifest into the store"
installedIs() { [ "$(on "$1" sha256sum /opt/nuvra/bin/nuvra | cut -d' ' -f1)" = "$2" ]; }
waitFor 300 "the seeder did not install the new agent on the worker" installedIs worker "$new_sha"
agentIsNew() {
  local pid
  pid="$(on worker cat "$(pidFile agent)")" && [ -n "$pid" ] &&
    [ "$(on worker sha256sum "/proc/$pid/exe" | cut -d' ' -f1)" = "$new_sha" ]
}
waitFor 300 "the new agent does not run under its unit on the worker" agentIsNew
# The seeder stopped the kubelet and dockerd for the setup run, and the new
# agent starts them again: from now on a lease renewal is the new kubelet's.
updated_at="$(date +%s)"
watched+=(worker:agent)
statusShows() { [ "$(statusField "$1" "$2" "$3")" = "$4" ]; }
waitFor 300 "the worker's agent status shows no new digest" \
  statusShows worker status-agent.yaml binarySha256 "$new_sha"
waitFor 300 "the worker's seeder status shows no new agent digest" \
  statusShows worker status-seeder.yaml agentBinarySha256 "$new_sha"
newAnnotation() {
  kc get node "$(nodeName worker)" -o 'jsonpath={.metadata.annotations.nuvra\.example/agent-status}' |
    grep -q "$new_sha"
}
waitFor 300 "the worker's Node annotation shows no new digest" newAnnotation
waitFor 300 "the worker's kubelet renewed no lease after the update" leaseRenewedAfter worker "$updated_at"
waitFor 300 "the worker is not Ready after the update" nodeReady worker
waitKubernetesReady worker
for m in "${master_nodes[@]}"; do
  installedIs "$m" "$old_sha" || fail "the seeder replaced the agent of $m too"
  [ "$(condition "$m" NuvraSeederAgentReady status)" = True ] ||
    fail "NuvraSeederAgentReady is not True on $m: $(condition "$m" NuvraSeederAgentReady message)"
done
step ""
printTimings
log "three masters formed one cluster, a Docker worker joined, the cluster outlived a master," \
  "and the seeder updated the worker's agent"
