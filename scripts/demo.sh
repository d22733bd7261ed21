#!/usr/bin/env bash
# Builds kinfit and runs the example host program on the bundled data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target kinfit_example
./build/examples/kinfit_example
