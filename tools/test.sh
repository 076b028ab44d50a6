#!/usr/bin/env bash
# Builds and runs every test: the plain build, the build under AddressSanitizer
# and UndefinedBehaviorSanitizer, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh tests python

jobs=$(nproc)
fuzz_seconds=${QUELLIX_FUZZ_SECONDS:-60}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== plain build and tests (the Python package's pytest suite among them)"
# Debian's interpreter, which has NumPy and HyperSpy: the first python3 on
# PATH may be another.
# The quickstart leaves the tests, benchmarks and Python package out of the
# same build folder: they are asked for here.
build build -DPython3_EXECUTABLE=/usr/bin/python3 -DQUELLIX_TESTS=ON -DQUELLIX_BENCH=ON \
  -DQUELLIX_PYTHON=ON
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== Windows: DMQuellix.dll cross-built, its tests under 32-bit Wine"
bash tools/windows.sh

echo "== sanitized build and tests"
build build-asan -DQUELLIX_SANITIZE=ON -DQUELLIX_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== fuzz targets, ${fuzz_seconds} s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUELLIX_FUZZ=ON -DQUELLIX_TESTS=OFF -DQUELLIX_BENCH=OFF >/dev/null
# Only the fuzz targets and their seed writers: the rest is tested above.
fuzz_targets=$(cmake --build build-fuzz --target help | sed -n 's/^\(\(fuzz\|seed\)_[a-z0-9_]*\):.*/\1/p')
cmake --build build-fuzz -j "$jobs" --target $fuzz_targets
for target in build-fuzz/bin/fuzz_*; do
  [ -x "$target" ] || continue
  [ -f "$target" ] || continue
  part=${target##*/fuzz_}
  corpus=build-fuzz/corpus/$part
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/$part/corpus" ] && seeds+=("fuzz/$part/corpus")
  # A part may build a program that writes seed files of its own.
  if [ -x "build-fuzz/bin/seed_$part" ]; then
    mkdir -p "build-fuzz/seeds/$part"
    "build-fuzz/bin/seed_$part" "build-fuzz/seeds/$part" >/dev/null
    seeds+=("build-fuzz/seeds/$part")
  fi
  case "$part" in emsa) fixtures=../shared/fixtures/emsa ;; dmfile) fixtures=../shared/fixtures/dm ;; *) fixtures= ;; esac
  [ -n "$fixtures" ] && [ -d "$fixtures" ] && seeds+=("$fixtures")
  options=()
  [ -f "fuzz/$part/$part.dict" ] && options+=("-dict=fuzz/$part/$part.dict")
  echo "-- fuzz_$part"
  log=build-fuzz/fuzz_$part.log
  if ! "$target" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      "${options[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz target fuzz_$part failed" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|#[0-9]+ +DONE)' "$log" || true
done
echo "all tests passed"
