"""The two files a benchmark leaves: <out>/<name>.md (the report, also printed) and
<out>/<name>.json (the raw figures)."""
import json
import os


def write_results(out, name, md, results):
    print(md)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, f"{name}.md"), "w") as f:
        f.write(md + "\n")
    with open(os.path.join(out, f"{name}.json"), "w") as f:
        json.dump(results, f, indent=1)
