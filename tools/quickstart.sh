#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the NiOx detector
# test, all five analyses, on the bundled good-detector spectrum.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
# The tests, benchmarks and Python package need packages of their own
# (bash tools/setup.sh tests python; tools/test.sh installs them).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLIX_TESTS=OFF \
  -DQUELLIX_BENCH=OFF -DQUELLIX_PYTHON=OFF >/dev/null
cmake --build build -j "$(nproc)" --target quellix DMQuellix
build/bin/quellix version
build/bin/quellix functions
build/bin/quellix niox examples/niox_good.msa --all --thickness 50
