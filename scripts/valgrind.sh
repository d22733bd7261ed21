#!/usr/bin/env bash
# Runs the example host program and two test programs of the optimised
# build (build/, made here if missing) under valgrind's memcheck: any memory
# error, or any definitely or indirectly lost block, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh valgrind

build_dir=build
if [[ ! -f "$build_dir/build.ninja" ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKINFIT_WERROR=ON >/dev/null
fi
cmake --build "$build_dir" --target kinfit_example onesite_tests host_memory_tests

programs=("$build_dir/examples/kinfit_example" "$build_dir/tests/onesite_tests"
          "$build_dir/tests/robustness/host_memory_tests")
for program in "${programs[@]}"; do
  log=$(mktemp)
  if ! valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect "$program" >"$log" 2>&1; then
    tail -n 60 "$log"
    rm -f "$log"
    echo "valgrind: $program reported errors or leaks" >&2
    exit 1
  fi
  errors=$(grep -E 'ERROR SUMMARY' "$log" | tail -n 1 | sed -E 's/^==[0-9]+== ERROR SUMMARY: //')
  heap=$(grep -E 'in use at exit' "$log" | tail -n 1 | sed -E 's/^==[0-9]+== +//')
  echo "valgrind: $(basename "$program"): $errors; $heap"
  rm -f "$log"
done
