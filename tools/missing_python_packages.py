"""Print, on one line, the requirements whose module does not import yet."""
import importlib.util
import sys

# Distribution name -> import name, where they differ.
IMPORT_NAMES = {"scikit-build-core": "scikit_build_core", "faiss-cpu": "faiss"}

missing = []
for line in open(sys.argv[1]):
    name = line.split("#")[0].strip()
    if not name:
        continue
    module = IMPORT_NAMES.get(name, name.replace("-", "_"))
    if importlib.util.find_spec(module) is None:
        missing.append(name)
print(" ".join(missing))
