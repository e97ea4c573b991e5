#!/usr/bin/env bash
# Regenerates the operator's references in docs/reference from the sources:
# builds the executable and the reference dump program in the test build
# (build/test, or the directory given), then writes the four files.
#
#   bash scripts/gen-reference.sh [BUILD_DIR]
#
# The test docs_reference (ctest) fails while a committed reference differs
# from what this script writes.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/test}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVRA_SANITIZE=ON >/dev/null
fi
cmake --build "$build" --target nuvra reference_dump -- -j"$(nproc)" >/dev/null
exec python3 scripts/gen_reference.py --build-dir "$build"
