#!/usr/bin/env bash
# Installs what nuvra needs, builds the agent and runs its main job on the
# built-in defaults.
#
#   scripts/setup-and-run.sh            the quick check: nuvra validate
#   scripts/setup-and-run.sh --cluster  a one-node Kubernetes cluster run by
#                                       nuvra on this machine, until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") cluster=false ;;
  --cluster) cluster=true ;;
  *) echo "usage: $0 [--cluster]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNUVRA_BUILD_TESTS=OFF -DNUVRA_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target nuvra -- -j"$(nproc)"
if ! $cluster; then
  # The main job on the built-in defaults: the effective configuration as
  # YAML. Without /etc/nuvra/daemon.yaml the missing file is listed under
  # "Errors:" after it, and the status is 2.
  echo "(For a one-node cluster run by nuvra on this machine: $0 --cluster)" >&2
  exec ./build/release/nuvra validate
fi
# The demonstration: Kubernetes 1.20.2 built from Debian's source (once,
# into a cache), then a master brought up by nuvra in namespaces of its
# own over a throw-away root, so that the host itself is left as it was.
# It prints the seconds from the agent's start to the kubelet running, the
# API server answering, the Node Ready and the control-plane pods Ready,
# and where the status file, the metrics, the logs and the administrator
# kubeconfig are; Ctrl-C stops and removes it.
bash scripts/build-kubernetes.sh >/dev/null
exec bash testing/e2e/cluster_test.sh --demo ./build/release/nuvra
