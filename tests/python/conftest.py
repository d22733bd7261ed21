"""Puts the source tree's python/ first on the path, so that the tests run
the package of this checkout against the libraries of its build/."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
