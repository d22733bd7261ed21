#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer with leak
# detection, UndefinedBehaviorSanitizer) in build-fuzz/ and runs each export's
# target for KINFIT_FUZZ_SECONDS seconds (default 60), starting from the seed
# corpus in tests/robustness/corpus/<export>/. The committed corpus is only
# read; new inputs go to a scratch folder, crashes to build-fuzz/crashes/.
#   scripts/fuzz.sh                 every export
#   scripts/fuzz.sh standard ...    the named ones
#   KINFIT_FUZZ_SECONDS=0 ...       each seed once, no fuzzing
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang libclang-rt-14-dev

seconds=${KINFIT_FUZZ_SECONDS:-60}
budget=(-max_total_time="$seconds")
((seconds > 0)) || budget=(-runs=0)
build_dir=build-fuzz
exports=("$@")
((${#exports[@]})) || exports=(standard masstransport dissociation biexponential heterogeneous)

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKINFIT_WERROR=ON -DKINFIT_SANITIZE=address,undefined,fuzzer-no-link -DKINFIT_FUZZ=ON \
  -DKINFIT_BUILD_BENCHMARKS=OFF -DKINFIT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" --target "${exports[@]/#/fuzz_}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build_dir/crashes"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
printf '%-14s %10s %8s %8s %8s\n' export executions cov ft corpus
for name in "${exports[@]}"; do
  mkdir -p "$scratch/$name"
  log="$scratch/$name.log"
  if ! "$build_dir/tests/robustness/fuzz_$name" "$scratch/$name" "tests/robustness/corpus/$name" \
      "${budget[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build_dir/crashes/$name-" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$name found a fault; reproducer in $build_dir/crashes/" >&2
    exit 1
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1)
  cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$last")
  ft=$(sed -E 's/.*ft: ([0-9]+).*/\1/' <<<"$last")
  corpus=$(sed -E 's/.*corp: ([0-9]+).*/\1/' <<<"$last")
  printf '%-14s %10s %8s %8s %8s\n' "$name" "$executions" "$cov" "$ft" "$corpus"
done
echo "fuzz: ${#exports[@]} export(s), ${seconds} s each, no fault found"
