#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the NiOx detector
# test, all five analyses, on the bundled good-detector spectrum.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quellix DMQuellix
build/bin/quellix version
build/bin/quellix functions
build/bin/quellix niox examples/niox_good.msa --all --thickness 50
