"""Build of the Python package: `pip install .` compiles libkinfit and
libkinfit_eval with CMake (Release, no tests, benchmarks or examples) and
puts them inside the package, where kinfit._library looks first. The version
is the CMake project's.

Offline with Debian's packages:

    python3 -m venv --system-site-packages env
    env/bin/pip install --no-build-isolation .
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
LIBRARIES = ("kinfit", "kinfit_eval")


def cmake_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*kinfit\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


def library_file(stem: str) -> str:
    if sys.platform == "win32":
        return f"{stem}.dll"
    if sys.platform == "darwin":
        return f"lib{stem}.dylib"
    return f"lib{stem}.so"


class BuildWithLibraries(build_py):
    """build_py that first builds the shared libraries with CMake and copies
    them (the files themselves, not the version links) into the package."""

    def run(self) -> None:
        super().run()
        build_dir = Path(os.environ.get("KINFIT_CMAKE_BUILD_DIR",
                                        ROOT / "build-python" / "cmake"))
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release", "-DKINFIT_BUILD_TESTS=OFF",
                     "-DKINFIT_BUILD_BENCHMARKS=OFF", "-DKINFIT_BUILD_EXAMPLES=OFF"]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", *LIBRARIES],
                       check=True)
        package = Path(self.build_lib) / "kinfit"
        for stem in LIBRARIES:
            name = library_file(stem)
            found = [p for p in (build_dir / "src" / name, build_dir / "bin" / name,
                                 build_dir / name) if p.exists()]
            if not found:
                raise RuntimeError(f"the CMake build made no {name} in {build_dir}")
            # resolve(): the versioned file behind the link.
            shutil.copyfile(found[0].resolve(), package / name)
            os.chmod(package / name, 0o755)


class BinaryDistribution(Distribution):
    """The wheel carries compiled libraries: platform-specific."""

    def has_ext_modules(self) -> bool:
        return True


(ROOT / "build-python").mkdir(exist_ok=True)
setup(
    version=cmake_version(),
    cmdclass={"build_py": BuildWithLibraries},
    distclass=BinaryDistribution,
    options={"build": {"build_base": "build-python"},
             "egg_info": {"egg_base": "build-python"}},
)
