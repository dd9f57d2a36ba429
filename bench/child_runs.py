"""Running a benchmark's measurements in child processes, one module build each, and the
medians of their rounds: shared by the benchmarks that compare builds side by side."""
import json
import os
import statistics
import subprocess
import sys


def run_child(script, job, module, scratch):
    """Runs `script --child JOB` with `module` (a folder holding a vorbix build, or "" for the
    default import) first on the path; the child writes its result to job["out"], which is
    returned."""
    job = dict(job, out=os.path.join(scratch, "result.json"))
    path = os.path.join(scratch, "job.json")
    with open(path, "w") as f:
        json.dump(job, f)
    env = dict(os.environ)
    if module:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (module, env.get("PYTHONPATH")) if p)
    subprocess.run([sys.executable, os.path.abspath(script), "--child", path], env=env,
                   check=True)
    with open(job["out"]) as f:
        return json.load(f)


def median_of(values):
    """The median of numbers, or of dicts/lists of them key by key; strings and None as the
    first round gave them."""
    first = values[0]
    if isinstance(first, dict):
        return {k: median_of([v[k] for v in values]) for k in first}
    if isinstance(first, list):
        return [median_of([v[i] for v in values]) for i in range(len(first))]
    if first is None or isinstance(first, str):
        return first
    return statistics.median(values)
