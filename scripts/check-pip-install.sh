#!/usr/bin/env bash
# `pip install .` as a Python user does it, offline: a venv in a scratch
# folder that sees Debian's NumPy and friends (--system-site-packages), the
# package built with Debian's setuptools and wheel (--no-build-isolation),
# its own CMake build of the libraries, then `kinfit demo` from another
# folder with no path into this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh python3-pip python3-venv python3-setuptools python3-wheel
root=$(pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

/usr/bin/python3 -m venv --system-site-packages "$scratch/env"
KINFIT_CMAKE_BUILD_DIR="$scratch/cmake" "$scratch/env/bin/pip" install -q --no-build-isolation \
  --no-index "$root"

mkdir "$scratch/elsewhere"
cd "$scratch/elsewhere"
unset KINFIT_LIBRARY KINFIT_EVAL_LIBRARY PYTHONPATH
"$scratch/env/bin/kinfit" demo --output . --html demo.html >demo.txt
grep -q '^KD ' demo.txt
test -s demo.png
# The plotting script of the HTML reports comes from npm into the tree
# (scripts/install-deps.sh), untracked; where it is there, the package
# carries it and an HTML report works from the installed copy.
if [[ -f "$root/python/kinfit/report_assets/plotly.min.js" ]]; then
  "$scratch/env/bin/kinfit" demo --output . --html demo.html >/dev/null
  grep -q 'plotly' demo.html
fi
# The HTML report's plotting library comes from inside the package too.
test "$(stat -c %s demo.html)" -gt 1000000
# The libraries are the package's own copies, not the checkout's build.
"$scratch/env/bin/python" - "$scratch/env" <<'PY'
import sys
from pathlib import Path

import kinfit
from kinfit import _library

env = Path(sys.argv[1]).resolve()
libraries = _library.load()
from kinfit import html_report

for path in (Path(kinfit.__file__), libraries.fitting_path, libraries.eval_path,
             html_report.library_path()):
    if env not in path.resolve().parents:
        sys.exit(f"{path} is not inside the venv {env}")
print(f"pip install: kinfit {libraries.version} in a fresh venv, libraries "
      f"{libraries.fitting_path.name} and {libraries.eval_path.name} inside the package; "
      "kinfit demo runs from another folder")
PY
