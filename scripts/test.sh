#!/usr/bin/env bash
# Builds kinfit and runs every test.
#   scripts/test.sh                 optimised build in build/
#   KINFIT_SANITIZE=address,undefined scripts/test.sh   sanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh python3-numpy python3-pytest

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

# The Python package against this build's libraries. Skipped in the
# sanitizer run: the sanitizer runtimes would have to be preloaded into the
# interpreter (LD_PRELOAD), which reports the interpreter's own leaks.
if [[ -z "${KINFIT_SANITIZE:-}" ]]; then
  # Byte-compiled as an install would have it (the CLI tests start many
  # processes; PYTHONDONTWRITEBYTECODE would have each compile the package).
  /usr/bin/python3 -m compileall -q python/kinfit >/dev/null
  status=0
  KINFIT_LIBRARY="$PWD/$build_dir/src" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python || status=$?
  # pytest exits with 5 when it collected no test: that is a failure too.
  if ((status == 5)); then
    echo "pytest collected no Python test" >&2
  fi
  ((status == 0)) || exit "$status"
else
  echo "Python tests skipped in the sanitizer build"
fi
