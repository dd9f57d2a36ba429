"""The configure step on a machine that lacks system packages: it fails once, naming every missing
package by its Debian name and `make deps`, which installs them. The packages are hidden from
CMake's searches; nothing is uninstalled."""
import os
import re
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

pytestmark = pytest.mark.skipif(
    shutil.which("cmake") is None or not os.path.isfile(os.path.join(REPO, "CMakeLists.txt")),
    reason="needs cmake and the source tree")

# Every search of a package, a header or a library looks below a root that holds nothing.
HIDE_ALL = ["-DCMAKE_FIND_ROOT_PATH=/nonexistent"] + [
    f"-DCMAKE_FIND_ROOT_PATH_MODE_{kind}=ONLY" for kind in ("PACKAGE", "LIBRARY", "INCLUDE")]


def makefile_packages():
    text = open(os.path.join(REPO, "Makefile")).read().replace("\\\n", " ")
    return set(re.search(r"^DEB_PACKAGES := (.*)$", text, re.M).group(1).split())


def configure(tmp_path, *options):
    result = subprocess.run(["cmake", "-S", REPO, "-B", str(tmp_path / "tree"), *options],
                            capture_output=True, text=True)
    assert result.returncode != 0
    return result.stderr


def named_packages(stderr):
    listing = stderr.split("by their Debian names:")[1].split("`make deps`")[0]
    return [line.split()[0] for line in listing.splitlines() if line.strip()]


@pytest.mark.parametrize("options, expected", [
    (HIDE_ALL + ["-DVORBIX_BUILD_BENCH=ON"],
     ["libroaring-dev", "libtbb-dev", "nlohmann-json3-dev", "libfmt-dev", "zlib1g-dev",
      "liblz4-dev", "libstemmer-dev", "libicu-dev", "python3-dev", "libgtest-dev",
      "libbenchmark-dev"]),
    (HIDE_ALL + ["-DVORBIX_BUILD_TESTS=OFF", "-DVORBIX_STATIC_LIBS=ON"],
     ["libroaring-dev", "libtbb-dev", "nlohmann-json3-dev", "libfmt-dev", "zlib1g-dev",
      "liblz4-dev", "libstemmer-dev", "libicu-dev", "python3-dev"]),
    (["-DCMAKE_DISABLE_FIND_PACKAGE_TBB=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_fmt=ON"],
     ["libtbb-dev", "libfmt-dev"]),
], ids=["everything hidden", "the wheel's build", "two packages hidden"])
def test_one_failure_names_every_missing_package(tmp_path, options, expected):
    stderr = configure(tmp_path, *options)
    assert stderr.count("CMake Error") == 1, stderr
    assert named_packages(stderr) == expected, stderr
    assert set(expected) <= makefile_packages()
    assert "`make deps`" in " ".join(stderr.split())


def cmake_binary(tmp_path):
    # The program itself: `cmake` on the path may be a script that needs the path.
    script = tmp_path / "where.cmake"
    script.write_text('message("${CMAKE_COMMAND}")')
    return subprocess.run(["cmake", "-P", str(script)], capture_output=True,
                          text=True).stderr.strip()


def test_a_missing_compiler_is_named_first(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX")}
    env["PATH"] = str(tmp_path)
    result = subprocess.run([cmake_binary(tmp_path), "-S", REPO, "-B", str(tmp_path / "tree")],
                            capture_output=True, text=True, env=env)
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert "(Debian package g++)" in message and "`make deps`" in message, message
    assert "g++" in makefile_packages()
