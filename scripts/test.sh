#!/usr/bin/env bash
# Installs what nuvra needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVRA_SANITIZE=ON >/dev/null
cmake --build build/test -- -j"$(nproc)"
cd build/test
exec ctest --output-on-failure --timeout 900 -j"$(nproc)"
