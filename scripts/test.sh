#!/usr/bin/env bash
# Builds kinfit and runs every test.
#   scripts/test.sh                 optimised build in build/
#   KINFIT_SANITIZE=address,undefined scripts/test.sh   sanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build_dir=build
extra=()
if [[ -n "${KINFIT_SANITIZE:-}" ]]; then
  build_dir=build-sanitize
  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DKINFIT_SANITIZE=${KINFIT_SANITIZE}")
else
  extra=(-DCMAKE_BUILD_TYPE=Release)
fi
cmake -S . -B "$build_dir" -G Ninja -DKINFIT_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
