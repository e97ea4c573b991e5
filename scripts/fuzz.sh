#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, ASan+UBSan, libFuzzer) in build/fuzz and
# runs each from its seed corpus for a fixed time, several at once.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--build-jobs N] [--skip TARGET]... [TARGET...]
#
# --time        how long each target runs (default 30, what CI runs); 0
#               replays the seeds and the grown corpus once, without new
#               inputs
# --jobs        how many targets run at once (default: the number of cores)
# --build-jobs  parallel compile jobs (default: the number of cores)
# --skip        leave this target out (a finding still open)
# TARGET        names from fuzz/README.md (yaml, template, ...); default all
#
# A crash, a hang of 10 s or more, or more than 2 GiB of memory fails the
# run; the input that did it is kept under build/fuzz/findings/TARGET/ (and
# printed in base64) and replays with `build/fuzz/fuzz/TARGET_fuzz FILE`.
# The corpus each target grows stays in build/fuzz/corpus/TARGET for the
# next run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

seconds=30
jobs="$(nproc)"
build_jobs="$(nproc)"
targets=()
skip=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build-jobs) build_jobs="$2"; shift 2 ;;
    --skip) skip+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

for tool in clang++-16 clang-16 llvm-symbolizer-16; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
done

build=build/fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVRA_FUZZ=ON \
  -DNUVRA_BUILD_TESTS=OFF -DNUVRA_BUILD_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 "${launcher[@]}" >/dev/null

all=($(cat "$build/fuzz/targets.txt"))
if [ ${#targets[@]} -eq 0 ]; then
  for t in "${all[@]}"; do
    printf '%s\n' "${skip[@]}" | grep -qx "$t" || targets+=("$t")
  done
fi
for t in "${targets[@]}"; do
  if ! printf '%s\n' "${all[@]}" | grep -qx "$t"; then
    echo "fuzz: no target $t (targets: ${all[*]})" >&2
    exit 2
  fi
done

mkdir -p "$build"
if ! cmake --build "$build" --target $(printf '%s_fuzz ' "${targets[@]}") -- -j"$build_jobs" \
  >"$build/build.log" 2>&1; then
  grep -a -v '^\[' "$build/build.log" | tail -60 >&2
  echo "fuzz: build failed ($build/build.log)" >&2
  exit 1
fi

# The seeds of a target: its own files in fuzz/corpus/TARGET and the paths
# (globs relative to the repository) that fuzz/seeds.txt names for it,
# copied flat into one directory under names libFuzzer keeps apart, and the
# type-changed and deeply nested variants fuzz/seed_variants.py makes of
# them (those kept in fuzz/corpus/TARGET/variants are among them, and new
# seeds get theirs at once).
seeds_of() {
  local t="$1" dir="$build/seeds/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  local paths=()
  [ -d "fuzz/corpus/$t" ] && paths+=("fuzz/corpus/$t")
  local line
  line="$(sed -n "s/^$t[[:space:]]\+//p" fuzz/seeds.txt)"
  shopt -s globstar nullglob
  local g
  for g in $line; do paths+=($g); done
  shopt -u globstar nullglob
  # find without a path would list the working directory.
  [ ${#paths[@]} -gt 0 ] || return 0
  local f
  # Other targets' corpora under build/ change while this runs.
  for f in $(find "${paths[@]}" \( -path 'build/*' -o -path './build/*' \
    -o -path "fuzz/corpus/$t/variants" \) -prune -o -type f -print 2>/dev/null); do
    cp "$f" "$dir/$(sha1sum "$f" | cut -c1-40)"
  done
  python3 fuzz/seed_variants.py "$dir"
  [ -d "fuzz/corpus/$t/variants" ] && cp fuzz/corpus/"$t"/variants/* "$dir"/
  return 0
}

run_one() {
  local t="$1"
  local corpus="$build/corpus/$t" findings="$build/findings/$t" log="$build/logs/$t.log"
  # Targets that need files (the store handler's directory store) make them
  # under TMPDIR and remove them when they end.
  local tmp="$root/$build/tmp/$t"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")" "$tmp"
  seeds_of "$t"
  local rc=0 limit=(-max_total_time="$seconds") dict=()
  [ "$seconds" -eq 0 ] && limit=(-runs=0)
  # A target's dictionary (fuzz/TARGET.dict) gives the tokens of its input.
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  TMPDIR="$tmp" ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16 \
    UBSAN_OPTIONS=print_stacktrace=1:external_symbolizer_path=/usr/bin/llvm-symbolizer-16 \
    "$build/fuzz/${t}_fuzz" "${limit[@]}" "${dict[@]}" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "$build/seeds/$t" >"$log" 2>&1 </dev/null || rc=$?
  local execs
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$rc" -eq 0 ]; then
    printf '%-16s ok     %10s runs in %ss\n' "$t" "${execs:-?}" "$seconds"
  else
    local what
    what="$(grep -a -m1 -o 'ERROR: [A-Za-z]*: [^(]*\|ERROR: libFuzzer: [a-z-]*\|fuzz invariant broken: .*' "$log" || true)"
    local repro
    repro="$(ls -t "$findings"/* 2>/dev/null | head -1)"
    printf '%-16s FAILED %s\n' "$t" "${what:-exit $rc}"
    printf '                 reproducer: %s\n' "$repro"
    printf '                 log: %s\n' "$log"
    # The input also goes into the output, for a run whose build directory
    # is thrown away (CI): base64 -d turns it back into the file.
    if [ -n "$repro" ] && [ "$(stat -c %s "$repro")" -le 65536 ]; then
      printf '                 reproducer (base64):\n'
      base64 -w 100 "$repro" | sed 's/^/                   /'
    fi
    return 1
  fi
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: a target failed; see its log and reproducer above" >&2
  exit 1
fi
