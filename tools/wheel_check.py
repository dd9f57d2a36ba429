"""Checks repaired wheels as a machine without the build's libraries would use them (`make
wheel-check`).

    python3 tools/wheel_check.py --packages "DEBIAN PACKAGES" [--suite] WHEEL...

For each wheel, with the interpreter of its Python tag (tools/wheel_pythons.py finds it):
1. `auditwheel show` must find the wheel consistent with the manylinux tag of its name, and the
   wheel must stay within 25 MB.
2. A fresh virtual environment gets the wheel alone. Every shared object installed from it may
   need only the libraries of its tag's policy and those the wheel carries (readelf -d).
3. In a private mount namespace where the shared libraries of the given Debian packages (the
   build's -dev packages) are replaced by empty files, tools/wheel_smoke.py imports the module
   from that environment and uses a store on a path.
4. --suite, for one wheel (the one of the interpreter that runs this script, else the first):
   the test tools (requirements.txt) join its environment, and tests/python runs against the
   installed module in such a namespace.

As root the namespace needs nothing more; otherwise it is made in a user namespace of its own.
`hidden` is the step inside the namespace: it covers the files, proves they no longer load and
runs the command.
"""
import argparse
import ctypes
import importlib.resources
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile

import wheel_pythons

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_WHEEL_BYTES = 25 * 1000 * 1000
# The dynamic loader is glibc's own; the policies leave it out because every system has it.
LOADER = "ld-linux-x86-64.so.2"


def fail(message):
    sys.exit(f"wheel check failed: {message}")


def run(command, **kwargs):
    result = subprocess.run(command, text=True, capture_output=True, **kwargs)
    if result.returncode != 0:
        fail(f"{' '.join(command)} ended with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result.stdout


def wheel_tag(wheel):
    match = re.search(r"-(manylinux_\d+_\d+_x86_64)\.whl$", os.path.basename(wheel))
    if not match:
        fail(f"{os.path.basename(wheel)} has no manylinux tag")
    return match.group(1)


def python_version(wheel):
    """(3, 12) for a cp312 wheel."""
    match = re.search(r"-cp(\d)(\d+)-", os.path.basename(wheel))
    if not match:
        fail(f"{os.path.basename(wheel)} has no CPython tag")
    return int(match.group(1)), int(match.group(2))


def policy_libraries(tag):
    policies = importlib.resources.files("auditwheel.policy").joinpath("manylinux-policy.json")
    for policy in json.loads(policies.read_text()):
        if tag.startswith(policy["name"] + "_") or tag == policy["name"]:
            return set(policy["lib_whitelist"])
    fail(f"auditwheel has no policy {tag}")


def check_archive(wheel, tag):
    size = os.path.getsize(wheel)
    print(f"wheel: {os.path.basename(wheel)}, {size / 1e6:.1f} MB")
    if size > MAX_WHEEL_BYTES:
        fail(f"the wheel takes {size} bytes, more than {MAX_WHEEL_BYTES}")
    shown = " ".join(run([sys.executable, "-m", "auditwheel", "show", wheel]).split())
    if f'consistent with the following platform tag: "{tag}"' not in shown:
        fail(f"auditwheel show does not find the wheel consistent with {tag}:\n{shown}")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    if "vorbix-stubs/__init__.pyi" not in names:
        fail("the wheel lacks its type stub vorbix-stubs/__init__.pyi")


def installed_shared_objects(venv_python):
    site = run([venv_python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"])
    site = site.strip()
    found = []
    for folder, _, files in os.walk(site):
        found += [os.path.join(folder, f) for f in files if re.search(r"\.so(\.|$)", f)]
    return site, found


def check_needed(venv_python, tag):
    """Every library an installed shared object needs: a policy library or one of the wheel's."""
    site, objects = installed_shared_objects(venv_python)
    carried = {os.path.basename(o) for o in objects}
    allowed = policy_libraries(tag) | carried | {LOADER}
    needed = {}
    for path in objects:
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                               run(["readelf", "-d", path])):
            needed.setdefault(name, []).append(os.path.relpath(path, site))
    outside = {name: users for name, users in needed.items() if name not in allowed}
    if outside:
        fail(f"libraries outside the {tag} policy and outside the wheel: {outside}")
    system = sorted(n for n in needed if n not in carried)
    print(f"shared objects: {len(objects)}; system libraries needed: {', '.join(system)}")


def soname(path):
    match = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", run(["readelf", "-d", path]))
    return match.group(1) if match else os.path.basename(path)


def libraries_to_hide(packages, tag):
    """The shared libraries of the Debian packages outside the policy: "file:soname" for each
    real file that a package's .so link names."""
    policy = policy_libraries(tag)
    hidden = set()
    for package in packages.split():
        listing = subprocess.run(["dpkg", "-L", package], text=True, capture_output=True)
        for path in listing.stdout.split():
            if not re.search(r"/lib[^/]*\.so$", path) or not os.path.exists(path):
                continue
            real = os.path.realpath(path)
            name = soname(real)
            if name not in policy:
                hidden.add(f"{real}:{name}")
    if not hidden:
        fail(f"no shared library to hide found in the packages {packages}")
    return sorted(hidden)


def in_hidden_namespace(libraries, command, **kwargs):
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    inner = [sys.executable, os.path.abspath(__file__), "hidden", *libraries, "--", *command]
    code = subprocess.run(unshare + inner, **kwargs).returncode
    if code != 0:
        fail(f"{' '.join(command)} ended with {code} with the libraries hidden")


def hide_and_run(arguments):
    """Inside the namespace: covers each file with an empty one, checks that its library no
    longer loads by the name the loader looks for, then becomes the command."""
    split = arguments.index("--")
    libraries = [entry.split(":") for entry in arguments[:split]]
    command = arguments[split + 1:]
    for path, _ in libraries:
        subprocess.run(["mount", "--bind", "/dev/null", path], check=True)
    for path, name in libraries:
        try:
            ctypes.CDLL(name)
        except OSError:
            continue
        fail(f"{name} still loads although {path} is hidden")
    print(f"hidden: {', '.join(name for _, name in libraries)}", flush=True)
    os.execv(command[0], command)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "hidden":
        hide_and_run(sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", required=True, help="the build's Debian packages")
    parser.add_argument("--suite", action="store_true", help="also run tests/python")
    parser.add_argument("wheels", nargs="+")
    args = parser.parse_args()
    wheels = [os.path.abspath(w) for w in args.wheels]
    interpreters = wheel_pythons.interpreters()
    versions = [python_version(w) for w in wheels]
    if len(set(versions)) != len(versions):
        fail(f"two wheels of one Python version: {' '.join(map(os.path.basename, wheels))}")
    missing = [w for w, v in zip(wheels, versions) if v not in interpreters]
    if missing:
        fail(f"no interpreter for {' '.join(map(os.path.basename, missing))}")
    own = tuple(sys.version_info[:2])
    suite_wheel = wheels[versions.index(own)] if own in versions else wheels[0]
    for wheel, version in zip(wheels, versions):
        check_wheel(wheel, interpreters[version], args.packages, args.suite and wheel == suite_wheel)
    print(f"wheel check passed: {len(wheels)} wheels, the suite against "
          f"{os.path.basename(suite_wheel) if args.suite else 'none'}")


def check_wheel(wheel, python, packages, suite):
    tag = wheel_tag(wheel)
    check_archive(wheel, tag)
    hidden = libraries_to_hide(packages, tag)
    # Nothing from a build tree on the path: only the installed module can be imported.
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    with tempfile.TemporaryDirectory(prefix="vorbix-wheel-check-") as tmp:
        venv = os.path.join(tmp, "venv")
        venv_python = os.path.join(venv, "bin", "python")
        run([python, "-m", "venv", venv])
        run([venv_python, "-m", "pip", "install", "-q", "--no-index", wheel])
        check_needed(venv_python, tag)
        in_hidden_namespace(hidden, [venv_python, os.path.join(REPO, "tools", "wheel_smoke.py")],
                            cwd=tmp, env=environment)
        if suite:
            run([venv_python, "-m", "pip", "install", "-q", "-r",
                 os.path.join(REPO, "requirements.txt")])
            in_hidden_namespace(hidden, [venv_python, "-m", "pytest", "-q", "-p",
                                         "no:cacheprovider", os.path.join(REPO, "tests", "python")],
                                cwd=tmp, env=environment)
    print(f"wheel checked: {os.path.basename(wheel)}{', with the suite' if suite else ''}")


if __name__ == "__main__":
    main()
