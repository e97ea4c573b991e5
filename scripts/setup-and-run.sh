#!/usr/bin/env bash
# Installs what nuvra needs, builds the agent and runs its main job on the
# built-in defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNUVRA_BUILD_TESTS=OFF -DNUVRA_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target nuvra -- -j"$(nproc)"
# The main job on the built-in defaults: the effective configuration as YAML.
# Without /etc/nuvra/daemon.yaml the missing file is listed under "Errors:"
# after it, and the status is 2.
exec ./build/release/nuvra validate
