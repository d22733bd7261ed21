#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Extra package names may be passed as arguments.
set -euo pipefail

packages=(cmake ninja-build g++ gcc libgtest-dev libgmock-dev libbenchmark-dev pkg-config
  python3-numpy python3-matplotlib python3-tqdm python3-distributed python3-pytest python3-scipy "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
