#!/usr/bin/env bash
# The 64-bit Windows DLL: cross-builds kinfit.dll and every test program with
# mingw-w64, checks what the DLL imports and exports, runs the whole test
# suite under wine in a fresh temporary prefix, and compares the agreement
# table of the Windows build with that of a Linux build.
#
#   scripts/windows-test.sh     cross build in build-windows/, Linux table
#                               from build-agreement/
#
# KINFIT_JOBS limits the parallel compile jobs (default: ninja's choice).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cross=build-windows
linux=build-agreement
jobs=(${KINFIT_JOBS:+-j "$KINFIT_JOBS"})

scripts/install-deps.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 wine64 googletest

# Debian's wine64 package has its 64-bit loader and server in /usr/lib/wine;
# the /usr/bin/wine wrapper looks for a 32-bit loader first.
find_tool() {
  local candidate
  for candidate in "$@"; do
    [[ $candidate == */* ]] || candidate=$(command -v "$candidate" || true)
    if [[ -n $candidate && -x $candidate ]]; then
      echo "$candidate"
      return 0
    fi
  done
  echo "none of $* found" >&2
  return 1
}
wine=$(find_tool /usr/lib/wine/wine64 /usr/lib64/wine/wine64 wine64)
wineserver=$(find_tool /usr/lib/wine/wineserver64 /usr/lib64/wine/wineserver64 wineserver)
objdump=$(find_tool x86_64-w64-mingw32-objdump)

echo "== cross build for 64-bit Windows in $cross"
cmake --no-warn-unused-cli -S . -B "$cross" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKINFIT_WERROR=ON -DKINFIT_BUILD_BENCHMARKS=OFF \
  -DKINFIT_WINE="$wine" >/dev/null
cmake --build "$cross" "${jobs[@]}"

echo "== kinfit.dll: imports and exports"
cmake -DOBJDUMP="$objdump" -DLIBRARY="$cross/bin/kinfit.dll" \
  -DEXPECTED_FILE="$cross/kinfit-exports.txt" -P tests/windows/check_dll_exports.cmake

# A fresh wine prefix for this run only, removed on every exit. No display:
# wine stays headless. The overrides keep wine from offering its .NET and
# HTML engines, from adding menu entries and from starting its debugger on a
# crash, so that a crashing test program fails instead of waiting or
# returning 0.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kinfit-wine.XXXXXX")
cleanup() {
  # Only this run's server: never one of a prefix outside the scratch folder.
  if [[ -d $scratch/prefix ]]; then
    WINEPREFIX="$scratch/prefix" "$wineserver" -k 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$scratch/prefix" "$scratch/tmp" "$scratch/cache"
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d" \
  WINELOADER="$wine" WINESERVER="$wineserver" TMPDIR="$scratch/tmp" \
  XDG_CACHE_HOME="$scratch/cache"
unset DISPLAY WAYLAND_DISPLAY

echo "== wine prefix in $scratch"
"$wineserver" -p
if ! "$wine" wineboot -i </dev/null >"$scratch/wineboot.log" 2>&1; then
  cat "$scratch/wineboot.log" >&2
  echo "wineboot failed" >&2
  exit 1
fi

echo "== tests under wine"
# A program that waits for input or a window fails after the timeout instead
# of holding up the run.
ctest --test-dir "$cross" --output-on-failure -j "$(nproc)" --timeout 300 </dev/null

echo "== installed package: a C host built against its header and import library"
cmake --install "$cross" --prefix "$scratch/install" >/dev/null
for file in bin/kinfit.dll lib/libkinfit.dll.a include/kinfit.h; do
  [[ -f $scratch/install/$file ]] || { echo "not installed: $file" >&2; exit 1; }
done
# (-static leaves -l to static archives, so the import library is named.)
x86_64-w64-mingw32-gcc-posix -O2 -static -I"$scratch/install/include" examples/fit_example.c \
  "$scratch/install/lib/libkinfit.dll.a" -o "$scratch/install/bin/fit_example.exe"
"$wine" "$scratch/install/bin/fit_example.exe" examples/data </dev/null | tr -d '\r'

echo "== agreement of the Linux and Windows builds"
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKINFIT_WERROR=ON \
  -DKINFIT_BUILD_BENCHMARKS=OFF -DKINFIT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$linux" "${jobs[@]}" --target kinfit_agreement >/dev/null
tables="$root/$cross/agreement"
mkdir -p "$tables"
"$linux/tests/agreement/kinfit_agreement" "$tables/linux.txt"
(cd "$tables" && "$wine" "$root/$cross/bin/kinfit_agreement.exe" windows.txt </dev/null)
"$linux/tests/agreement/kinfit_agreement" --compare "$tables/linux.txt" "$tables/windows.txt"
