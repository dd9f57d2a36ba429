"""A tour of vorbix: store 10,000 records with metadata from a NumPy array,
search them with and without a metadata filter, read, count, update and
delete records, keep a named collection beside them, then flush, close,
reopen and check that the reopened database answers the same. Then a few
records with text: a keyword search, a hybrid search with its two subscores,
a sparse vector search and a walk along the edges between records.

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
        path = os.path.join(tmp, "tour")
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


def text_sparse_and_graph():
    """Keyword, hybrid and sparse search over four records, and a graph walk."""
    db = vorbix.open(":memory:", dimensions=4, metric="cosine")
    db.set([
        {"id": "milk", "vector": [0.9, 0.1, 0.0, 0.0], "text": "fresh milk from the farm",
         "metadata": {"aisle": "dairy"}},
        {"id": "oat", "vector": [0.8, 0.3, 0.1, 0.0], "text": "oat milk without lactose",
         "metadata": {"aisle": "dairy"}},
        {"id": "bread", "vector": [0.1, 0.9, 0.2, 0.0], "text": "rye bread baked this morning",
         "metadata": {"aisle": "bakery"}},
        {"id": "jam", "vector": [0.0, 0.6, 0.1, 0.7], "text": "strawberry jam, good on warm bread",
         "metadata": {"aisle": "bakery"}},
    ])
    print("search_text('fresh bread'):",
          [(h["id"], round(h["score"], 3)) for h in db.search_text("fresh bread", 3)])
    print("search_hybrid(near milk, 'bread'), with subscores:")
    for h in db.search_hybrid([0.9, 0.2, 0.0, 0.0], "bread", k=3, subscores=True):
        keyword = "-" if h["keyword_score"] is None else f"{h['keyword_score']:.3f}"
        semantic = "-" if h["semantic_score"] is None else f"{h['semantic_score']:.3f}"
        print(f"  {h['id']:>5}  fused {h['score']:.4f}  keyword {keyword}  semantic {semantic}")

    db.set_sparse("milk", {7: 0.9, 42: 0.2})
    db.set_sparse("oat", {7: 0.4, 13: 0.8})
    db.set_sparse("jam", {42: 1.0})
    print("sparse_search({7: 1.0, 42: 0.5}):",
          [(h["id"], round(h["score"], 3)) for h in db.sparse_search({7: 1.0, 42: 0.5}, k=3)])

    db.add_edge("bread", "jam", "goes_with")
    db.add_edge("jam", "milk", "goes_with")
    db.add_edge("milk", "oat", "replaced_by")
    print("traverse('bread', max_depth=3):", db.traverse("bread", max_depth=3))
    db.close()


if __name__ == "__main__":
    status = main()
    if status == 0:
        text_sparse_and_graph()
    sys.exit(status)
