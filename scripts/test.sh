#!/usr/bin/env bash
# Installs what nuvra needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then every fuzz target for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The Kubernetes components of the end-to-end test, built once into a cache,
# alongside the build of nuvra.
mkdir -p build
nice -n 10 bash scripts/build-kubernetes.sh >build/build-kubernetes.log 2>&1 &
kubernetes_build=$!
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVRA_SANITIZE=ON >/dev/null
cmake --build build/test -- -j"$(nproc)"
if ! wait "$kubernetes_build"; then
  tail -n 30 build/build-kubernetes.log >&2
  echo "test.sh: building Kubernetes failed" >&2
  exit 1
fi
(cd build/test && ctest --output-on-failure --timeout 900 -j"$(nproc)")
# Every fuzz target for 30 s from its seed corpus, all cores at once, in a
# clang build of its own: a crash, a hang of 10 s or more, or more than
# 2 GiB fails the run and leaves the reproducer (build/fuzz/findings/, also
# printed in the log). Every target has run 10 minutes clean; longer runs:
# scripts/fuzz.sh --time N.
bash scripts/fuzz.sh --time 30
