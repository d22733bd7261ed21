#!/usr/bin/env bash
# Builds the re-entrancy test under ThreadSanitizer in build-tsan/ and runs
# it: sixteen threads fitting records of their own with every export at once.
# Any data race fails the run, as does a result that differs from the serial
# one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build_dir=build-tsan
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKINFIT_WERROR=ON \
  -DKINFIT_SANITIZE=thread -DKINFIT_BUILD_BENCHMARKS=OFF -DKINFIT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" --target reentrancy_tests

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
test_binary="$build_dir/tests/robustness/reentrancy_tests"
# The runtime cannot map its shadow memory under the widest address-space
# randomisation of some kernels; without randomisation it always can.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  setarch "$(uname -m)" -R "$test_binary"
else
  "$test_binary"
fi
