#!/usr/bin/env bash
# On a fresh Debian machine: installs what kinfit needs, builds the library,
# then fits the bundled synthetic concentration series with the standard
# model, prints the table and writes demo.png into the current folder.
# Extra arguments go to `kinfit demo` (e.g. --output DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target kinfit kinfit_eval kinfit_example >/dev/null
"$root/scripts/kinfit" demo "$@"
