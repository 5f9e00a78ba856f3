"""Builds the Python module `codegen` with CMake, for `pip install .`.

The module is the CMake target codegen_python. Without settings, a release build of the project
for the running interpreter is configured in build/python-package/cmake and only the module
and what it links are built; CMAKE_ARGS adds arguments to that configure (for example
"-DCMAKE_CXX_COMPILER=clang++-19"). With CODEGEN_CMAKE_BUILD_DIR naming a build tree that is
already configured (`cmake --preset release` makes build/release), the module is built there
instead, so nothing is compiled twice; the tree must build the module for an interpreter with
the running one's extension suffix.
"""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD_DIR = os.environ.get("CODEGEN_CMAKE_BUILD_DIR")


def project_version():
    """The version in the project() call of CMakeLists.txt, which the module also reports."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*codegen\s+VERSION\s+([0-9][0-9.]*)", text)
    if not match:
        raise RuntimeError("CMakeLists.txt names no project version")
    return match.group(1)


def run(command):
    print(" ".join(shlex.quote(str(part)) for part in command), flush=True)
    subprocess.run([str(part) for part in command], check=True)


class CMakeBuild(build_ext):
    """Builds the extension with CMake and copies it where setuptools packs it."""

    def build_extension(self, ext):
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        if BUILD_DIR:
            tree = pathlib.Path(BUILD_DIR).resolve()
            if not (tree / "CMakeCache.txt").is_file():
                raise RuntimeError(f"CODEGEN_CMAKE_BUILD_DIR={BUILD_DIR} is not a configured CMake build tree")
            if not (tree / "python").is_dir():
                raise RuntimeError(
                    f"the build tree {tree} does not build the Python module: its configure left it out "
                    "(the end of its configure output says why)")
        else:
            tree = pathlib.Path(self.build_temp).resolve() / "cmake"
            configure = ["cmake", "-S", ROOT, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                         f"-DPython3_EXECUTABLE={sys.executable}", "-DCODEGEN_BUILD_PYTHON=ON",
                         "-DCODEGEN_BUILD_TESTS=OFF", "-DCODEGEN_BUILD_BENCHMARKS=OFF"]
            if not (tree / "CMakeCache.txt").exists() and shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            pybind11_dir = self.pybind11_cmake_dir()
            if pybind11_dir:
                configure.append(f"-Dpybind11_DIR={pybind11_dir}")
            configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
            run(configure)
        build = ["cmake", "--build", tree, "--target", "codegen_python"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ and self.parallel:
            build += ["--parallel", str(self.parallel)]
        run(build)

        built = tree / "python" / f"codegen{suffix}"
        if not built.is_file():
            others = sorted(path.name for path in (tree / "python").glob("codegen.*"))
            raise RuntimeError(
                f"{tree} holds no module for this interpreter ({sys.executable}, which loads codegen{suffix}; "
                f"found: {', '.join(others) or 'nothing'}): configure that tree with "
                f"-DPython3_EXECUTABLE={sys.executable}, or leave CODEGEN_CMAKE_BUILD_DIR unset")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)

    @staticmethod
    def pybind11_cmake_dir():
        """pybind11's CMake files when the pybind11 package is importable (an isolated build)."""
        try:
            import pybind11
        except ImportError:
            return None
        folder = pybind11.get_cmake_dir()
        return folder if os.path.isdir(folder) else None


# setuptools' own scratch files stay out of the source tree: inside the given build tree, else
# under build/ (which git ignores).
if BUILD_DIR and (pathlib.Path(BUILD_DIR) / "CMakeCache.txt").is_file():
    scratch = str(pathlib.Path(BUILD_DIR).resolve() / "python-package")
else:
    scratch = "build/python-package"
os.makedirs(scratch, exist_ok=True)

setup(
    version=project_version(),
    # The module is the extension alone: no Python packages are looked for in the source tree.
    packages=[],
    py_modules=[],
    ext_modules=[Extension("codegen", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": scratch}, "egg_info": {"egg_base": scratch}},
    zip_safe=False,
)
