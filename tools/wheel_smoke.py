"""The installed module at work, for tools/wheel_check.py: it imports from the environment that
runs this script, writes a store with texts on a path, searches it by vector and by text, closes
it and reads it back. Exits non-zero on the first difference."""
import os
import sys
import tempfile

import vorbix

ITEMS = [
    {"id": "milk", "vector": [0.9, 0.1, 0.0, 0.0], "text": "fresh milk from the farm",
     "metadata": {"aisle": "dairy"}},
    {"id": "bread", "vector": [0.1, 0.9, 0.2, 0.0], "text": "rye bread baked this morning",
     "metadata": {"aisle": "bakery"}},
    {"id": "jam", "vector": [0.0, 0.6, 0.1, 0.7], "text": "strawberry jam, good on warm bread",
     "metadata": {"aisle": "bakery"}},
]


def check(what, got, expected):
    if got != expected:
        sys.exit(f"wheel smoke: {what} gave {got!r}, expected {expected!r}")


def answers(db):
    return ([h["id"] for h in db.search([0.8, 0.2, 0.0, 0.0], k=2)],
            [h["id"] for h in db.search([0.0, 1.0, 0.0, 0.0], k=2, filter={"aisle": "bakery"})],
            [h["id"] for h in db.search_text("bread", 3)])


def main():
    prefix = os.path.realpath(sys.prefix) + os.sep
    check("the module's folder", os.path.realpath(vorbix.__file__).startswith(prefix), True)
    stub = os.path.join(os.path.dirname(vorbix.__file__), "vorbix-stubs", "__init__.pyi")
    check("the installed stub", os.path.isfile(stub), True)
    expected = (["milk", "bread"], ["bread", "jam"], ["bread", "jam"])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "store")
        db = vorbix.open(path, dimensions=4, metric="cosine")
        check("set", db.set(ITEMS), 3)
        check("the searches", answers(db), expected)
        db.close()
        db = vorbix.open(path, dimensions=4)
        check("the reopened store's size", len(db), 3)
        check("the reopened store's searches", answers(db), expected)
        db.close()
    print(f"wheel smoke passed: {vorbix.__file__}")


if __name__ == "__main__":
    main()
