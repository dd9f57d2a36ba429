"""vorbix with type annotations: `mypy --strict examples/typed_example.py` checks it against the
module's stub (installed with the module as vorbix-stubs; in the source tree it is
python/vorbix.pyi, so there run `MYPYPATH=python mypy --strict examples/typed_example.py`).
"""
import os
import tempfile

import numpy as np
import numpy.typing as npt

import vorbix


def nearest_ids(db: vorbix.VectorDatabase, query: npt.NDArray[np.float32], k: int) -> list[str]:
    return [hit["id"] for hit in db.search(query, k, filter={"kind": {"$in": ["a", "b"]}})]


def main() -> None:
    rows = np.random.default_rng(0).standard_normal((100, 8), dtype=np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        db = vorbix.open(os.path.join(tmp, "typed"), dimensions=8, metric="cosine")
        stored: int = db.set(ids=[f"r{i}" for i in range(100)], vectors=rows,
                             metadatas=[{"kind": "ab"[i % 2]} for i in range(100)])
        db.set([{"id": "note", "vector": [0.5] * 8, "text": "typed fresh milk"}])
        print(stored, nearest_ids(db, rows[3], 3))
        record = db.get("r3")
        if record is not None:
            print(record["metadata"], len(record["vector"]))
        for hit in db.search_text("milk", 1):
            print(hit["id"], round(hit["score"], 3))
        info = db.info()
        print(info["vector_count"], info["metric"], db.ef_search, len(db), "r3" in db)
        db.close()


if __name__ == "__main__":
    main()
