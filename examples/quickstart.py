import os
import tempfile

import vorbix

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "shop")
    db = vorbix.open(path, dimensions=3, metric="cosine")
    db.set(ids=["milk", "oat", "bread"],
           vectors=[[0.9, 0.1, 0.0], [0.8, 0.3, 0.1], [0.1, 0.9, 0.2]],
           metadatas=[{"aisle": "dairy"}, {"aisle": "dairy"}, {"aisle": "bakery"}])
    for hit in db.search([1.0, 0.2, 0.0], k=2):
        print(hit["id"], round(hit["score"], 3), hit["metadata"])
    print(db.search([1.0, 0.2, 0.0], k=1, filter={"aisle": "bakery"})[0]["id"])

    db.set([{"id": "jam", "vector": [0.0, 0.6, 0.7], "text": "strawberry jam for warm bread"}])
    print([hit["id"] for hit in db.search_text("bread", k=5)])
    db.close()

    with vorbix.open(path) as again:
        print(len(again), again.get("oat")["metadata"])
