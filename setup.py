"""Builds the library with CMake and puts it beside the package, so that
`pip install .` gives both: the package `brindlecrest.tkcore` and the
extension module `brindlecrest_tkcore` (the same file is the C library).

Everything else is declared in pyproject.toml. BC_CMAKE_ARGS adds arguments
to the CMake configure step; BC_BUILD_JOBS sets the parallel build jobs
(default 2).
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def version() -> str:
    """The version, written once: in the public header."""
    header = (ROOT / "include" / "brindlecrest_tkcore.h").read_text(encoding="utf-8")
    found = re.search(r'^#define BC_TKCORE_VERSION_STRING "brindlecrest_tkcore/([0-9]+\.[0-9]+\.[0-9]+)"', header, re.M)
    if found is None:
        raise SystemExit("setup.py: no BC_TKCORE_VERSION_STRING in include/brindlecrest_tkcore.h")
    return found.group(1)


def _wheel_support_or_exit() -> None:
    """pip builds a wheel, and its metadata (dist_info), through the
    bdist_wheel command, which setuptools before 70.1 takes from the separate
    `wheel` package. Without build isolation nothing installs it, and
    setuptools' own "invalid command 'bdist_wheel'" does not say so."""
    if not {"bdist_wheel", "dist_info"} & set(sys.argv):
        return
    try:
        import setuptools.command.bdist_wheel  # noqa: F401  (setuptools >= 70.1)
        return
    except ImportError:
        pass
    try:
        import wheel.bdist_wheel  # noqa: F401
        return
    except ImportError:
        pass
    sys.stderr.write(
        "\nbrindlecrest-tkcore: cannot build a wheel: the interpreter\n"
        f"  {sys.executable}\n"
        "has no bdist_wheel command (the `wheel` package is missing).\n"
        "Either build with Debian's interpreter, which has it:\n"
        "  sudo apt-get install python3-wheel python3-venv   # scripts/install-deps.sh does this\n"
        "  /usr/bin/python3 -m venv --system-site-packages .venv\n"
        "  .venv/bin/pip install --no-build-isolation .\n"
        "or give this interpreter the package first (needs a package index):\n"
        f"  {sys.executable} -m pip install wheel\n\n")
    sys.exit(1)


_wheel_support_or_exit()


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve() / "cmake"
        args = [
            "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DBC_BUILD_TESTS=OFF", "-DBC_BUILD_BENCH=OFF", "-DBC_BUILD_EXAMPLES=OFF",
            # The interpreter that installs is the one the module is built for.
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ccache"):
            args += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        args += shlex.split(os.environ.get("BC_CMAKE_ARGS", ""))
        subprocess.run(["cmake", *args], check=True)
        jobs = os.environ.get("BC_BUILD_JOBS", "2")
        subprocess.run(["cmake", "--build", str(build), "--target", "brindlecrest_tkcore", "-j", jobs], check=True)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        # The real file behind the module link, under the interpreter's name.
        shutil.copyfile((build / "lib" / "brindlecrest_tkcore.so").resolve(), target)


setup(
    version=version(),
    ext_modules=[Extension("brindlecrest_tkcore", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Apart from CMake's own build folder.
    options={"build": {"build_base": "build/python"}, "egg_info": {"egg_base": "build/python"}},
)
