"""vorbix quickstart: store 10,000 records with metadata from a NumPy array,
search them with and without a metadata filter, read, count, update and
delete records, keep a named collection beside them, then flush, close,
reopen and check that the reopened database answers the same.

Exits non-zero when the reopened results differ from the first ones.
"""
import os
import sys
import tempfile

import numpy as np

import vorbix

DIMS = 32
COUNT = 10_000
CATEGORIES = ["news", "sports", "science"]

rng = np.random.default_rng(0)
vectors = rng.standard_normal((COUNT, DIMS), dtype=np.float32)
ids = [f"doc{i}" for i in range(COUNT)]
metadatas = [{"category": CATEGORIES[i % 3], "year": 2000 + i % 25} for i in range(COUNT)]
query = vectors[42] + 0.01 * rng.standard_normal(DIMS, dtype=np.float32)
science_since_2010 = {"category": "science", "year": {"$gte": 2010}}


def searches(db):
    """The nearest five records, without and with the filter."""
    return (db.search(query, k=5, ef=200),
            db.search(query, k=5, ef=200, filter=science_since_2010))


def show(title, hits):
    print(title)
    for hit in hits:
        meta = hit["metadata"]
        print(f"  {hit['id']:>8}  distance {hit['distance']:.4f}  score {hit['score']:.4f}  "
              f"{meta['category']} {meta['year']}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "quickstart")
        persistent = True
        try:
            db = vorbix.open(path, dimensions=DIMS, metric="l2")
        except RuntimeError as e:
            if "not available in this build" not in str(e):
                raise
            print(f"note: {e}; the database lives in memory")
            db = vorbix.open(":memory:", dimensions=DIMS, metric="l2")
            persistent = False

        stored = db.set(ids=ids, vectors=vectors, metadatas=metadatas)
        print(f"stored {stored} records of {db.dimensions} dimensions")
        plain, filtered = searches(db)
        show("nearest to a point beside doc42:", plain)
        show("the same, science since 2010 only:", filtered)
        batch = db.search_batch(vectors[:3], k=1)
        print("batch search, each of doc0..doc2 finds itself:",
              [hits[0]["id"] for hits in batch])

        record = db.get("doc7")
        print(f"doc7: {record['metadata']}, first components {record['vector'][:2]}")
        print("science records:", db.count({"category": "science"}), "of", len(db))
        db.update("doc7", metadata={"category": "archive", "year": 1999})
        deleted = db.delete([f"doc{i}" for i in range(9_990, 10_000)])
        print(f"updated doc7, deleted {deleted}; now {len(db)} records,",
              db.count({"category": "archive"}), "archived")
        first = next(iter(db))
        print("iteration starts at", first["id"], "and db.ids() yields the ids alone")
        info = db.info()
        print(f"info: {info['vector_count']} live, {info['deleted_count']} deleted, "
              f"{info['wal_entries']} log entries")

        if not persistent:
            db.close()
            return 0
        notes = db.collection("notes")
        notes.set("n1", vectors[0], {"text": "a note kept apart from the documents"})
        print("collections:", db.collections())
        plain, filtered = searches(db)
        db.flush()
        notes.close()
        db.close()
        with vorbix.open(path) as again:
            if searches(again) != (plain, filtered):
                print("the reopened database answers differently", file=sys.stderr)
                return 1
            if again.get("doc7")["metadata"]["category"] != "archive" or "doc9999" in again:
                print("the reopened database lost a change", file=sys.stderr)
                return 1
            if again.collection("notes").get("n1") is None:
                print("the reopened collection lost its record", file=sys.stderr)
                return 1
        print("reopened: the same answers, changes and collection")
        return 0


if __name__ == "__main__":
    sys.exit(main())
