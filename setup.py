"""Builds the Python package: the ctypes layer in python/wyvelle and, made from this tree by CMake,
the shared library it loads, copied into the package under its soname. The version is the CMake
project's. Everything setuptools writes goes under build/python."""

import os
import re
import shutil
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join("build", "python")
SONAME = "libwyvelle.so.0"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(wyvelle VERSION ([0-9.]+)", cmake.read()).group(1)


class BuildWithLibrary(build_py):
    """Adds libwyvelle.so.0, built in build/python/cmake (kept, so a second install is quick)."""

    def run(self):
        super().run()
        tree = os.path.join(ROOT, BUILD, "cmake")
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.check_call(
            ["cmake", "-S", ROOT, "-B", tree, *generator, "-DCMAKE_BUILD_TYPE=Release",
             "-DWYVELLE_BUILD_TESTS=OFF", "-DWYVELLE_BUILD_TOOLS=OFF", "-DWYVELLE_BUILD_BENCH=OFF"]
        )
        jobs = os.environ.get("WYVELLE_JOBS") or str(os.cpu_count() or 2)
        subprocess.check_call(["cmake", "--build", tree, "--target", "wyvelle", "-j", jobs])
        target = os.path.join(self.build_lib, "wyvelle", SONAME)
        shutil.copyfile(os.path.realpath(os.path.join(tree, "src", SONAME)), target)
        os.chmod(target, 0o755)


class PlatformDistribution(Distribution):
    """The wheel holds a machine library, so it is not a pure one."""

    def has_ext_modules(self):
        return True


try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 leaves wheels to the wheel package
    from wheel.bdist_wheel import bdist_wheel


class AnyPythonWheel(bdist_wheel):
    """Tags the wheel for this machine but for any Python 3: the code is plain Python over ctypes,
    nothing in it is compiled against one interpreter."""

    def get_tag(self):
        return ("py3", "none", super().get_tag()[2])


os.makedirs(BUILD, exist_ok=True)
setup(
    version=project_version(),
    package_dir={"": "python"},
    packages=["wyvelle"],
    package_data={"wyvelle": ["py.typed"]},
    cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": AnyPythonWheel},
    distclass=PlatformDistribution,
    options={"build": {"build_base": BUILD}, "egg_info": {"egg_base": BUILD}},
)
