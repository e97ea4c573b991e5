#!/usr/bin/env bash
# End-to-end: nuvra brings up a real single-master Kubernetes 1.20.2 cluster
# on this machine, and a worker joins it.
#
# Each node is a network namespace of its own (the master and the worker
# joined by a veth pair) holding private mount, PID, UTS and cgroup
# namespaces over a temporary root (testing/e2e/node.sh). Stub programs
# stand in only for what would change the real host: systemctl (a small
# service manager that runs containerd and the kubelet as processes),
# modprobe, sysctl writes and swapoff. Everything else is real: `nuvra
# setup`, the seeder serving the "nuvraagent" store, the agent, containerd,
# the kubelet (installed by the agent from a loopback URL), etcd and the
# control plane as the agent's static pods, the add-ons.
#
# The kubelet sets a few global kernel settings when it starts; they are
# saved first and restored at the end. At the end the test checks that
# nothing of the host changed: mounts, namespaces, processes, files.
#
# With --demo it brings up the master only, prints where its status file,
# metrics, logs and administrator kubeconfig are, and keeps the cluster
# running until Ctrl-C, then takes everything down the same way.
#
#   cluster_test.sh [--demo] NUVRA_BINARY
set -euo pipefail

demo=false
if [ "${1:-}" = --demo ]; then
  demo=true
  shift
fi
src="$(cd "$(dirname "$0")/../.." && pwd)"
nuvra="$(readlink -f "${1:?usage: cluster_test.sh [--demo] NUVRA_BINARY}")"
[ "$(id -u)" -eq 0 ] || { echo "cluster_test: must run as root" >&2; exit 1; }
[ -x "$nuvra" ] || { echo "cluster_test: no nuvra binary at $1" >&2; exit 1; }
for tool in ip unshare nsenter python3 openssl ctr containerd curl sha256sum; do
  command -v "$tool" >/dev/null || { echo "cluster_test: missing $tool" >&2; exit 1; }
done
kube="$(bash "$src/scripts/build-kubernetes.sh")"

# How far the run goes. The stages, in order:
#   runtime   the master's namespaces and temporary root, its loopback
#             download server, containerd (through the service manager's
#             stand-in) with the local images imported
#   agent     `nuvra setup`, the seeder serving the store and the agent
#             running its cycles (status file, metrics, conditions)
#   cluster   the kubelet installed from the loopback URL, etcd and the
#             control plane as static pods, the add-ons, the Node's status
#             and annotation, the NuvraNode definition, an etcd backup
#   worker    a second node joins
#   restart   the master killed and restarted keeps its CA, and both
#             kubelets reach it again
# NUVRA_E2E_REACH, when set, names the last stage instead.
reach="${NUVRA_E2E_REACH:-restart}"
case " runtime agent cluster worker restart " in
  *" $reach "*) ;;
  *) echo "cluster_test: NUVRA_E2E_REACH=$reach is no stage" >&2; exit 2 ;;
esac
# NUVRA_E2E_AGENT_RSS, when set, names a file that receives the master
# agent's "VmRSS:", "VmHWM:", "RssAnon:" and "RssFile:" lines from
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
declare -A node_addr=([master]="$subnet.10" [worker]="$subnet.11")
declare -A node_unshare=() node_pid=() node_netns=()
node_pidns=""  # every PID namespace a node had
kernel_settings=(vm.overcommit_memory vm.panic_on_oom kernel.panic kernel.panic_on_oops
  kernel.keys.root_maxkeys kernel.keys.root_maxbytes)
declare -A saved_kernel=()
step_name=""

log() { echo "cluster_test: $*" >&2; }
step() { step_name="$*"; log "--- $*"; }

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
    /usr/local/sbin/sysctl /usr/local/sbin/swapoff /run/nuvra-e2e-systemd /etc/hosts /etc/hostname; do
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

makeNetwork() {
  local n
  for n in master worker; do
    node_netns[$n]="$run_id-$n"
    ip netns add "${node_netns[$n]}"
    ip -n "${node_netns[$n]}" link set lo up
  done
  ip -n "${node_netns[master]}" link add eth0 type veth peer name eth0 netns "${node_netns[worker]}"
  for n in master worker; do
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

checkWatched() {
  local w
  for w in "${watched[@]}"; do
    running "${w%%:*}" "${w#*:}" || fail "the ${w#*:} on ${w%%:*} ended"
  done
}

nodeLog() { cat "$tmp/$1/upper/var/log/nuvra-e2e/$2.log" 2>/dev/null || true; }

diagnose() {
  local node
  for node in master worker; do
    [ -d "$tmp/$node/upper/var/log" ] || continue
    for f in "$tmp/$node/upper/var/log/nuvra-e2e/"*.log "$tmp/$node/upper/var/log/nuvra/"*.log; do
      [ -f "$f" ] || continue
      echo "----- $node: $(basename "$f") (last lines)" >&2
      tail -n 40 "$f" >&2
    done
  done
}

fail() {
  log "FAILED${step_name:+ at \"$step_name\"}: $*"
  diagnose
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: polls until the command succeeds.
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
  local node
  for node in worker master; do haltNode "$node"; done
  for node in master worker; do
    [ -n "${node_netns[$node]:-}" ] && ip netns delete "${node_netns[$node]}" 2>/dev/null
  done
  restoreKernelSettings
  # Nothing of the host may have changed.
  local changed=""
  hostState >"$tmp/host-after"
  if ! diff -u "$tmp/host-before" "$tmp/host-after" >"$tmp/host-diff"; then
    changed="the host's mounts, files or settings changed:
$(head -n 40 "$tmp/host-diff")"
  fi
  if ip netns list | grep -q "$run_id"; then changed+=" a network namespace is left;"; fi
  for node in master worker; do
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
    log "passed; the host is as it was"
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
cp "$nuvra" "$shared/nuvra"
cp "$kube/bin/kubectl" "$shared/kubectl"
cp "$kube/images/"*.tar "$shared/images/"
image() { awk -v n="$1" '$1 == n {print $2}' "$kube/images/list"; }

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
master_ip="${node_addr[master]}"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=nuvra-e2e-store" \
  -addext "subjectAltName=IP:$master_ip,IP:127.0.0.1" -keyout "$tmp/store.key" \
  -out "$tmp/store.crt" 2>/dev/null
master_key_id="master-$(openssl rand -hex 4)" master_secret="$(openssl rand -hex 24)"
node_key_id="node-$(openssl rand -hex 4)" node_secret="$(openssl rand -hex 24)"

# yamlText TEXT: TEXT as a double-quoted YAML scalar.
yamlText() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }

# The agent's configuration of a node: the locally built images, the
# loopback download server, containerd without the OOM score changes that
# root may not make here, the cgroup driver of a host without systemd, no
# connection tracking limits (they are the host's), the plain CNI network.
# (A quoted "0%" keeps the type of the defaults' texts.)
nodeConfig() {
  local node="$1" port="$2" master=false ordinal=0 group=master
  [ "$node" = master ] && master=true
  [ "$node" = worker ] && { ordinal=0; group=worker; }
  cat <<YAML
nuvra_cloud_provider:
  type: "bare"
is_master: $master
node_group: "$group"
node_ordinal: $ordinal
node_address: "${node_addr[$node]}"
master_number: 1
master_addresses:
  priority_group_1: ["$master_ip"]
etcd_addresses:
  priority_group_1: ["$master_ip"]
master_addresses_all: ["$master_ip"]
etcd_addresses_all: ["$master_ip"]
etcd_addresses_initial: ["$master_ip"]
etcd_storage:
  path: "/mnt/master-pd"
  device: ""
node_monitor_period: "$monitor_period"
cluster:
  name: "nuvra-e2e"
  network:
    provider: "cni"
    enablelocaldns: false
secret_provider:
  type: "nuvraagent"
  nuvraagent:
    endpoints:
      master-0:
        ordinal: 0
        static_address: "$master_ip"
    port: 0
    tls_certs: $(yamlText "$(cat "$tmp/store.crt")")
YAML
  if [ "$node" = master ]; then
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
  binary_repo:
    override:
      kubernetes_release_storage: "http://127.0.0.1:$port"
      github_releases: "http://127.0.0.1:$port"
  binary:
    kubelet:
      sha256: "$kubelet_sha"
    cni:
      sha256: "$cni_sha"
  containerd:
    config:
      plugins:
        cri:
          restrict_oom_score_adj: true
          sandbox_image: "$(image pause)"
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
    runtime_fallback_order: "containerd"
    packages:
      skip_install: true
    docker_images:
      pull: "false"
YAML
}

# Prepares a booted node: host names, the loopback download server, the
# configuration, containerd with the local images, then `nuvra setup`.
prepareNode() {
  local node="$1" n port
  for n in master worker; do
    echo "${node_addr[$n]} $run_id-$n" | on "$node" tee -a /etc/hosts >/dev/null
  done
  # The "cni" network provider leaves the pod network to the cluster's
  # owner: a bridge of the node's own, as a plain network would be.
  local pods=1
  [ "$node" = worker ] && pods=2
  on "$node" mkdir -p /etc/cni/net.d
  on "$node" tee /etc/cni/net.d/10-e2e-bridge.conflist >/dev/null <<JSON
{"cniVersion": "0.4.0", "name": "e2e", "plugins": [
  {"type": "bridge", "bridge": "cni0", "isGateway": true, "hairpinMode": true,
   "ipam": {"type": "host-local", "ranges": [[{"subnet": "10.244.$pods.0/24"}]],
            "routes": [{"dst": "0.0.0.0/0"}]}}]}
JSON
  daemon "$node" downloads python3 -u -m http.server --bind 127.0.0.1 --directory /run/e2e/dist 0
  waitFor 20 "the download server of $node did not start" \
    grep -q 'Serving HTTP' "$tmp/$node/upper/var/log/nuvra-e2e/downloads.log"
  port="$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$tmp/$node/upper/var/log/nuvra-e2e/downloads.log" | head -n1)"
  nodeConfig "$node" "$port" >"$shared/$node-daemon.yaml"
  on "$node" install -D -m 600 "/run/e2e/$node-daemon.yaml" /etc/nuvra/daemon.yaml
  on "$node" install -D -m 600 "/run/e2e/$node-daemon.yaml" /etc/nuvra/seeder.yaml

  on "$node" systemctl start containerd || fail "containerd did not start on $node"
  waitFor 30 "containerd did not answer on $node" on "$node" ctr version
  local f
  for f in "$shared/images/"*.tar; do
    on "$node" ctr -n k8s.io images import "/run/e2e/images/$(basename "$f")" >/dev/null ||
      fail "importing $(basename "$f") into $node's containerd failed"
  done
}

setupNode() {
  local node="$1"
  step "$node: nuvra setup"
  on "$node" /run/e2e/nuvra setup --config /etc/nuvra/daemon.yaml >"$tmp/$node-setup.log" 2>&1 ||
    { tail -n 30 "$tmp/$node-setup.log" >&2; fail "nuvra setup failed on $node"; }
}

startAgent() {
  local node="$1"
  daemon "$node" seeder /opt/nuvra/bin/nuvra seeder --config /etc/nuvra/seeder.yaml
  # The agent as its unit runs it, where the seeder checks it.
  on "$node" systemctl start nuvra || fail "the agent's service did not start on $node"
  watched+=("$node:seeder" "$node:agent")
}

kubectlOn() {
  local node="$1"
  shift
  on "$node" /run/e2e/kubectl --kubeconfig /run/e2e/admin.kubeconfig "$@"
}

# The administrator kubeconfig from the masters' store, for the test's kubectl.
adminKubeconfig() {
  local f="$tmp/master/upper/mnt/master-pd/secret-store/data/client/config"
  [ -s "$f" ] && cp "$f" "$shared/admin.kubeconfig"
}

nodeNames() { kubectlOn master get nodes -o 'jsonpath={.items[*].metadata.name}'; }
hasNode() { [[ " $(nodeNames) " == *" $1 "* ]]; }
caDigest() { on master sha256sum /srv/kubernetes/current/ca.crt | cut -d' ' -f1; }
kubeletRunning() { on "$1" systemctl is-active nuvra-kubelet; }
apiHealthy() { [ "$(kubectlOn master get --raw /healthz)" = ok ]; }
# etcd and the control plane (one pod of the API server, controller manager
# and scheduler) run as the master's static pods.
staticPods() {
  local running
  running="$(kubectlOn master -n kube-system get pods \
    --field-selector "spec.nodeName=$run_id-master,status.phase=Running" \
    -o 'jsonpath={.items[*].metadata.name}')"
  [[ " $running " == *" etcd-server-$run_id-master "* ]] &&
    [[ " $running " == *" kube-master-"*"-$run_id-master "* ]]
}
# Whether the node's kubelet renewed its lease after the time EPOCH.
leaseRenewedAfter() {
  local t
  t="$(kubectlOn master -n kube-node-lease get lease "$1" -o 'jsonpath={.spec.renewTime}')"
  [ -n "$t" ] && [ "$(date -d "$t" +%s)" -gt "$2" ]
}
nodeReady() {
  [ "$(kubectlOn master get node "$1" \
    -o 'jsonpath={.status.conditions[?(@.type=="Ready")].status}')" = True ]
}
agentConditions() {
  kubectlOn master get node "$1" -o 'jsonpath={.status.conditions[*].type}' | grep -q NuvraAgent
}
agentAnnotation() {
  [ -n "$(kubectlOn master get node "$1" \
    -o 'jsonpath={.metadata.annotations.nuvra\.example/agent-status}')" ]
}

# The demonstration: where things are, then the cluster runs until Ctrl-C.
demoWait() {
  $demo || return 0
  step ""
  cat <<TEXT

A one-node cluster runs in the network namespace ${node_netns[master]}.
  status file:   $tmp/master/upper/var/lib/nuvra/status-agent.yaml
  metrics:       ip netns exec ${node_netns[master]} curl -s http://127.0.0.1:11250/metrics
  logs:          $tmp/master/upper/var/log/nuvra-e2e/ (nuvra: the agent, seeder, containerd)
                 $tmp/master/upper/var/log/nuvra/ (the kubelet's own log)
  kubeconfig:    $shared/admin.kubeconfig (the administrator's, from the secret store)
  try:           ip netns exec ${node_netns[master]} $kube/bin/kubectl \\
                   --kubeconfig $shared/admin.kubeconfig get nodes,pods -A
Press Ctrl-C to stop the cluster and remove it.
TEXT
  trap 'exit 0' INT TERM
  sleep infinity &
  demo_sleep=$!
  wait "$demo_sleep"
}

# Ends the run with success after the last stage this build has (the
# demonstration shows what stands by then).
stage() {
  local order="runtime agent cluster worker restart"
  local allowed="${order%%"$reach"*}$reach"
  if [[ " $allowed " != *" $1 "* ]]; then
    demoWait
    step ""
    log "stopping after stage \"$reach\" (NUVRA_E2E_REACH names a later one)"
    exit 0
  fi
}

# Counts the agent's cycles: each one rewrites its status file (a new file
# renamed over the old one, with a new modification time).
cycle_counter=""
countCycles() {
  local f="$tmp/master/upper/var/lib/nuvra/status-agent.yaml" last="" now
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

# The master agent's memory, for NUVRA_E2E_AGENT_RSS.
sampleAgentMemory() {
  [ -n "$rss_file" ] || return 0
  step "master: the agent's memory after $rss_cycles cycles"
  local deadline=$((SECONDS + rss_wait)) pid
  until enoughCycles || [ "$SECONDS" -ge "$deadline" ]; do
    checkWatched
    sleep 5
  done
  pid="$(on master cat "$(pidFile agent)")"
  { on master grep -E '^(VmRSS|VmHWM|RssAnon|RssFile):' "/proc/$pid/status" && printf 'cycles:\t%s\n' "$(cycles)"; } \
    >"$rss_file.tmp" || fail "cannot read the status of the agent (pid $pid in the master)"
  mv -f "$rss_file.tmp" "$rss_file"
  kill "$cycle_counter" 2>/dev/null
  wait "$cycle_counter" 2>/dev/null || true
  cycle_counter=""
  log "the agent's memory after $(cycles) cycles: $(tr '\n\t' '  ' <"$rss_file")"
}

statusFile() { test -s "$tmp/master/upper/var/lib/nuvra/status-agent.yaml"; }
metrics() { on master curl -sf http://127.0.0.1:11250/metrics | grep -q '^nuvra_agent_status'; }
seederStatus() {
  test -s "$tmp/master/upper/mnt/master-pd/secret-store/data/master/status-master-seeder-0.yaml"
}

# ------------------------------------------------------------------ the run
makeNetwork
step "master: boot"
bootNode master
prepareNode master
stage agent
setupNode master
for f in /etc/systemd/system/nuvra.service \
  /etc/systemd/system/nuvra-kubelet.service /opt/nuvra/bin/nuvra /var/lib/nuvra/stage-hash-setup; do
  [ -e "$tmp/master/upper$f" ] || fail "setup did not install $f"
done
step "master: agent start-up"
startAgent master
if [ -n "$rss_file" ]; then
  countCycles &
  cycle_counter=$!
fi
waitFor 120 "the seeder's store holds no seeder status" seederStatus
waitFor 120 "the agent wrote no status file" statusFile
waitFor 60 "the agent serves no metrics" metrics
grep -q NuvraAgent "$tmp/master/upper/var/lib/nuvra/status-agent.yaml" ||
  fail "the agent's status file reports no conditions"
# They keep running (the later stages check that all along).
if [ "$reach" = agent ]; then
  sleep 30
  checkWatched
fi

stage cluster
waitFor 300 "the agent installed no kubelet" test -x "$tmp/master/upper/opt/nuvra/bin/kubelet"
waitFor 120 "the kubelet is not running" kubeletRunning master
waitFor 300 "no administrator kubeconfig in the store" adminKubeconfig
step "master: control plane"
waitFor 600 "the API server is not healthy" apiHealthy
waitFor 300 "the master is not registered" hasNode "$run_id-master"
waitFor 300 "the static pods of etcd and the control plane are not there" staticPods
step "master: status and add-ons"
waitFor 180 "the Node carries no agent conditions" agentConditions "$run_id-master"
waitFor 180 "the Node carries no agent status annotation" agentAnnotation "$run_id-master"
waitFor 300 "the NuvraNode definition was not applied" \
  kubectlOn master get crd nuvranodes.core.nuvra.example
waitFor 300 "the master's Node is not Ready" nodeReady "$run_id-master"
demoWait
step "master: etcd backup"
on master /opt/nuvra/bin/nuvra etcd backup --config /etc/nuvra/daemon.yaml \
  --file /var/lib/nuvra-e2e-etcd.db >"$tmp/backup.log" 2>&1 ||
  { tail -n 20 "$tmp/backup.log" >&2; fail "nuvra etcd backup failed"; }
[ -s "$tmp/master/upper/var/lib/nuvra-e2e-etcd.db" ] || fail "the backup wrote no snapshot"
sampleAgentMemory

stage worker
step "worker: boot"
bootNode worker
prepareNode worker
setupNode worker
step "worker: joins"
startAgent worker
waitFor 600 "the worker did not join" hasNode "$run_id-worker"
waitFor 180 "the worker's Node carries no agent conditions" agentConditions "$run_id-worker"
waitFor 300 "the worker's Node is not Ready" nodeReady "$run_id-worker"

stage restart
step "master: killed and restarted"
ca_before="$(caDigest)"
[ -n "$ca_before" ] || fail "the master has no CA"
watched=("worker:seeder" "worker:agent")
haltNode master
bootNode master
# The download server's port is in the configuration; it serves again there.
port="$(sed -n 's/.*release_storage: "http:\/\/127.0.0.1:\([0-9]*\)".*/\1/p' "$shared/master-daemon.yaml")"
daemon master downloads python3 -u -m http.server --bind 127.0.0.1 --directory /run/e2e/dist "$port"
on master systemctl start containerd || fail "containerd did not start again on master"
startAgent master
restarted_at="$(date +%s)"
waitFor 600 "the API server is not healthy after the restart" apiHealthy
waitFor 300 "the master is not back" hasNode "$run_id-master"
[ "$(caDigest)" = "$ca_before" ] || fail "the restarted master made a new CA"
# Both kubelets reach the restarted API server with their old certificates.
waitFor 300 "the master's kubelet renewed no lease after the restart" \
  leaseRenewedAfter "$run_id-master" "$restarted_at"
waitFor 300 "the worker's kubelet renewed no lease after the master's restart" \
  leaseRenewedAfter "$run_id-worker" "$restarted_at"
step ""
log "the cluster came up, the worker joined, the master came back with its CA"
