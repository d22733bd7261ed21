#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Extra package names may be passed as arguments.
set -euo pipefail

packages=(cmake ninja-build g++ gcc libgtest-dev libgmock-dev libbenchmark-dev pkg-config
  python3-numpy python3-matplotlib python3-tqdm python3-distributed python3-pytest
  python3-scipy chromium chromium-driver python3-selenium python3-olefile python3-openpyxl "$@")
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

# The plotting library of the HTML reports, from the npm registry at the
# version pinned in web/package-lock.json, copied into the package. Without
# npm the reports (and their browser tests) are unavailable; nothing else is.
root="$(cd "$(dirname "$0")/.." && pwd)"
bundle="$root/web/node_modules/plotly.js-basic-dist-min/plotly-basic.min.js"
asset="$root/python/kinfit/report_assets/plotly.min.js"
if [[ ! -f "$bundle" ]]; then
  if command -v npm >/dev/null; then
    npm ci --prefix "$root/web" --no-audit --no-fund --silent
  else
    echo "install-deps: npm not found: HTML reports need the plotting library (web/package.json)" >&2
  fi
fi
if [[ -f "$bundle" ]] && ! cmp -s "$bundle" "$asset"; then
  cp "$bundle" "$asset"
fi
