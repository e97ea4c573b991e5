#!/usr/bin/env bash
# The boot of an end-to-end node, run as the first process of its own mount,
# PID, UTS and cgroup namespaces inside its network namespace: the host's
# system directories become copy-on-write overlays whose upper layers live
# in the node's directory on the real disk (so they survive a restart of
# the node, as a disk does), /run, /tmp and the safe configuration directory
# are fresh memory file systems (as after a boot), the node gets its own
# sysfs and cgroup hierarchies, and the stub programs come first on PATH.
# Then it waits; the test reaches the node with nsenter.
#
# The test's shared directory (stub programs, the nuvra binary, the files
# the node's loopback download server offers, configurations) is seen in
# the node as /run/e2e.
#
#   node.sh NODE_DIR HOSTNAME SHARED_DIR
set -euo pipefail
dir="$1" name="$2" shared="$3"

mount --make-rprivate /
for d in etc var opt usr root srv home mnt; do
  [ -d "/$d" ] || continue
  mkdir -p "$dir/upper/$d" "$dir/work/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$dir/upper/$d,workdir=$dir/work/$d" "/$d"
done
# The runtimes' snapshots and layers need a real file system below them,
# not an overlay: each gets a directory of the node's own on the real disk.
for runtime in containerd docker; do
  mkdir -p "$dir/$runtime" "/var/lib/$runtime"
  mount --bind "$dir/$runtime" "/var/lib/$runtime"
done
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/e2e
mount --bind "$shared" /run/e2e
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /srv/kubernetes
mount -t tmpfs -o mode=700 tmpfs /srv/kubernetes

# /sys is already this network namespace's own (ip netns exec mounts it);
# the cgroup hierarchies are rooted at the cgroup the test made for the node.
mount -t tmpfs -o mode=755 cgroup /sys/fs/cgroup
while IFS=: read -r _ controllers _; do
  case "$controllers" in
    "") mkdir -p /sys/fs/cgroup/unified
        mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified ;;
    name=systemd) mkdir -p /sys/fs/cgroup/systemd
        mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd ;;
    *) mkdir -p "/sys/fs/cgroup/$controllers"
        mount -t cgroup -o "$controllers" cgroup "/sys/fs/cgroup/$controllers" ;;
  esac
done </proc/self/cgroup

hostname "$name"
install -m 755 /run/e2e/stubs/* /usr/local/sbin/
echo ready >"/run/e2e/booted-$name"
exec sleep infinity
