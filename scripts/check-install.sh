#!/usr/bin/env bash
# Installs the optimised build into a scratch prefix and builds the example
# against it from a separate directory, once through find_package and once
# through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install build --prefix "$scratch/prefix" >/dev/null
mkdir -p "$scratch/consumer"
cp examples/fit_example.c "$scratch/consumer/"
cat >"$scratch/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(kinfit CONFIG REQUIRED)
add_executable(consumer fit_example.c)
target_link_libraries(consumer PRIVATE kinfit::kinfit m)
CMAKE
cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer/build" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/build/consumer" "$root/examples/data"

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc -o "$scratch/consumer/pc" examples/fit_example.c $(pkg-config --cflags --libs kinfit) -lm
LD_LIBRARY_PATH="$scratch/prefix/lib" "$scratch/consumer/pc" "$root/examples/data" >/dev/null
echo "installed package: find_package and pkg-config both build the example"
