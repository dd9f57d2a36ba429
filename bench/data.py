"""Data sets of the peer benchmark (bench/compare.py): the deterministic
clustered synthetic sets, the LSA embeddings of the WordNet glosses, the
optional real data file, the exact float64 ground truth (overall and per
metadata filter) with its cache, and recall@k.

Everything here runs in the parent before any system starts (plain NumPy; the
WordNet set also needs scikit-learn, a benchmark-only package). Children load
the cached arrays with `load_arrays`.
"""
import glob
import hashlib
import os

import numpy as np

LATENT_DIMS = 24
CENTRES = 1000
CLUSTER_NOISE = 0.35
AMBIENT_NOISE = 0.05
# The two filters every system answers, with the selectivity they give.
FILTERS = {"cat": ({"cat": 3}, "cat = 3", lambda i: i % 10 == 3, "10%"),
           "rare": ({"rare": 7}, "rare = 7", lambda i: i % 100 == 7, "1%")}


def metadata(i):
    return {"cat": i % 10, "rare": i % 100}


def _points(rng, centres, w, count, d):
    pick = rng.integers(0, CENTRES, size=count)
    z = centres[pick] + CLUSTER_NOISE * rng.standard_normal((count, LATENT_DIMS))
    x = z @ w + AMBIENT_NOISE * rng.standard_normal((count, d))
    return x.astype(np.float32)


def synthetic(n, d, queries, extra=0):
    """The clustered set of n points in d dimensions, its queries and `extra`
    further points (for the durable single inserts). Seed 1000 + d for the
    centres, W and the data; seed + 1 for the queries; seed + 2 for the extra
    points, so that neither changes when the other counts change."""
    seed = 1000 + d
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((CENTRES, LATENT_DIMS))
    w = rng.standard_normal((LATENT_DIMS, d)) * np.sqrt(1.0 / LATENT_DIMS)
    data = _points(rng, centres, w, n, d)
    q = _points(np.random.default_rng(seed + 1), centres, w, queries, d)
    more = _points(np.random.default_rng(seed + 2), centres, w, extra, d)
    return data, q, more


# The WordNet LSA set: TF-IDF over the glosses, one truncated SVD of rank
# WORDNET_RANK (each dimension count takes the leading components, so a set's
# vectors do not depend on which other dimensions run), rows L2-normalised.
# The glosses with at least one term are shuffled with WORDNET_SEED; the first
# WORDNET_HELD_OUT are held out of the model and the data (queries, then the
# durable inserts), the data are the next n. Held-out rows with no term the
# model knows are dropped.
WORDNET_DIR = "/usr/share/wordnet"
WORDNET_SEED = 31
WORDNET_RANK = 384
WORDNET_HELD_OUT = 4000
WORDNET_SVD_ITER = 5


def wordnet_glosses(folder):
    """Every gloss of the four data files, in the order the text benchmark
    reads them."""
    import text_compare

    return text_compare.wordnet_corpus(folder, None)[1]


def wordnet_files_hash(folder):
    """The text benchmark's hash of the four data files."""
    import types

    import text_compare

    return text_compare.corpus_hash(types.SimpleNamespace(wordnet=folder), "wordnet")


def _unit_rows(x):
    """The rows of x that are not zero, scaled to unit length, as float32."""
    norms = np.linalg.norm(x, axis=1)
    keep = norms > 1e-12
    return (x[keep] / norms[keep, None]).astype(np.float32)


def _wordnet_embedding(glosses, n):
    """(data rows, held-out rows) of the rank-WORDNET_RANK model fitted on
    the n data glosses, before normalisation; float64."""
    from sklearn.decomposition import TruncatedSVD
    from sklearn.feature_extraction.text import TfidfVectorizer

    tfidf = TfidfVectorizer(sublinear_tf=True, stop_words="english", dtype=np.float64)
    terms = tfidf.build_analyzer()
    glosses = [g for g in glosses if terms(g)]
    order = np.random.default_rng(WORDNET_SEED).permutation(len(glosses))
    held = [glosses[i] for i in order[:WORDNET_HELD_OUT]]
    body = [glosses[i] for i in order[WORDNET_HELD_OUT:WORDNET_HELD_OUT + n]]
    x = tfidf.fit_transform(body)
    rank = min(WORDNET_RANK, x.shape[0] - 1, x.shape[1] - 1)
    svd = TruncatedSVD(n_components=rank, n_iter=WORDNET_SVD_ITER, random_state=WORDNET_SEED)
    return svd.fit_transform(x), svd.transform(tfidf.transform(held))


def wordnet(n, d, queries, extra=0, folder=WORDNET_DIR, cache_dir=None):
    """The WordNet LSA set of up to n glosses in d dimensions: (data, queries,
    extra), float32 unit rows. The fitted embedding is cached in cache_dir
    under the hash of the gloss files and the model's parameters. Raises
    FileNotFoundError without the gloss files, ImportError without
    scikit-learn and ValueError when the set is too small for d."""
    if not os.path.exists(os.path.join(folder, "data.noun")):
        raise FileNotFoundError(f"no WordNet glosses in {folder} (Debian wordnet-base)")
    import sklearn

    key = hashlib.sha256(":".join(map(str, (
        wordnet_files_hash(folder), n, WORDNET_SEED, WORDNET_RANK, WORDNET_HELD_OUT,
        WORDNET_SVD_ITER, sklearn.__version__))).encode()).hexdigest()[:16]
    path = None if cache_dir is None else os.path.join(cache_dir, f"wordnet-lsa-{key}.npz")
    if path is not None and os.path.exists(path):
        with np.load(path) as z:
            body, held = z["body"], z["held"]
    else:
        body, held = _wordnet_embedding(wordnet_glosses(folder), n)
        if path is not None:
            os.makedirs(cache_dir, exist_ok=True)
            tmp = path + ".tmp.npz"
            np.savez(tmp, body=body, held=held)
            os.replace(tmp, path)
    if body.shape[1] < d:
        raise ValueError(f"WordNet LSA: {body.shape[0]} glosses give rank {body.shape[1]}, "
                         f"fewer than {d} dimensions")
    data = _unit_rows(body[:, :d])
    if data.shape[0] < body.shape[0]:
        raise ValueError(f"WordNet LSA: {body.shape[0] - data.shape[0]} data rows of norm 0")
    held = _unit_rows(held[:, :d])
    if held.shape[0] < queries + extra:
        raise ValueError(f"WordNet LSA: {held.shape[0]} held-out glosses, fewer than "
                         f"{queries} queries and {extra} extra records")
    return data, held[:queries], held[queries:queries + extra]


def find_real_file(directory):
    """The first *.npy (2-D, float32 or float64) or *.fvecs file of directory,
    by name, or None."""
    if not os.path.isdir(directory):
        return None
    names = sorted(glob.glob(os.path.join(directory, "*.npy")) +
                   glob.glob(os.path.join(directory, "*.fvecs")))
    for path in names:
        try:
            if path.endswith(".npy"):
                a = np.load(path, mmap_mode="r")
                if a.ndim == 2 and a.dtype in (np.float32, np.float64):
                    return path
            elif os.path.getsize(path) >= 4:
                return path
        except (OSError, ValueError):
            continue
    return None


def read_real(path, n, queries, extra=0):
    """The real data file split as the benchmark uses it: its last `queries`
    rows are the queries; up to n rows before them (after `extra` rows kept
    for the single inserts) are the data."""
    if path.endswith(".npy"):
        a = np.load(path, mmap_mode="r")
    else:
        raw = np.fromfile(path, dtype=np.int32)
        d = int(raw[0])
        if d <= 0 or raw.size % (d + 1) != 0:
            raise ValueError(f"{path}: not an .fvecs file")
        a = raw.reshape(-1, d + 1)[:, 1:].view(np.float32)
    if a.shape[0] <= queries:
        raise ValueError(f"{path}: {a.shape[0]} rows, fewer than {queries} queries")
    q = np.ascontiguousarray(a[-queries:], dtype=np.float32)
    body = a[:-queries]
    more = np.ascontiguousarray(body[-extra:] if extra else body[:0], dtype=np.float32)
    body = body[:-extra] if extra else body
    data = np.ascontiguousarray(body[:n], dtype=np.float32)
    return data, q, more


def sha256(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def _prepared(x, metric):
    x = x.astype(np.float64)
    if metric == "cosine":
        norms = np.linalg.norm(x, axis=1, keepdims=True)
        x = x / np.where(norms == 0.0, 1.0, norms)
    return x


def _top_k(data64, data_sq, q64, k, subset=None):
    """Ids and distances of the k nearest rows of data64 (optionally only the
    rows in subset) to each query, nearest first; squared L2."""
    rows = data64 if subset is None else data64[subset]
    sq = data_sq if subset is None else data_sq[subset]
    k = min(k, rows.shape[0])
    ids = np.empty((q64.shape[0], k), dtype=np.int64)
    dist = np.empty((q64.shape[0], k), dtype=np.float64)
    block = 64
    for at in range(0, q64.shape[0], block):
        qb = q64[at:at + block]
        dd = sq[None, :] - 2.0 * (qb @ rows.T) + np.einsum("ij,ij->i", qb, qb)[:, None]
        part = np.argpartition(dd, k - 1, axis=1)[:, :k]
        pd = np.take_along_axis(dd, part, axis=1)
        order = np.argsort(pd, axis=1, kind="stable")
        part = np.take_along_axis(part, order, axis=1)
        ids[at:at + block] = part if subset is None else subset[part]
        dist[at:at + block] = np.take_along_axis(pd, order, axis=1)
    return ids, dist


def ground_truth(data, queries, k, metric, cache_dir):
    """Exact brute force in float64 for the whole set and for each filter:
    {"all": (ids, dist), "cat": ..., "rare": ...}. Cosine sets are searched
    as squared L2 between unit vectors, which orders like cosine distance.
    Cached in cache_dir under the hash of data, queries, k and metric."""
    key = sha256(data, queries) + f"-k{k}-{metric}"
    path = os.path.join(cache_dir, f"gt-{key}.npz")
    if os.path.exists(path):
        with np.load(path) as z:
            return {name: (z[name + "_ids"], z[name + "_dist"]) for name in ("all", *FILTERS)}
    data64 = _prepared(data, metric)
    q64 = _prepared(queries, metric)
    data_sq = np.einsum("ij,ij->i", data64, data64)
    out = {"all": _top_k(data64, data_sq, q64, k)}
    every = np.arange(data.shape[0])
    for name, (_, _, pick, _) in FILTERS.items():
        out[name] = _top_k(data64, data_sq, q64, k, subset=every[pick(every)])
    os.makedirs(cache_dir, exist_ok=True)
    tmp = path + ".tmp.npz"
    np.savez(tmp, **{f"{name}_{part}": arr for name, pair in out.items()
                     for part, arr in zip(("ids", "dist"), pair)})
    os.replace(tmp, path)
    return out


class RecallScorer:
    """Recall@k of returned ids against the ground truth: a returned id is
    correct when its exact distance is at most the k-th true distance, so ties
    at the boundary are not counted as misses."""

    def __init__(self, data, queries, truth_dist, k, metric, pick=None):
        self.data = data
        self.pick = pick
        self.q64 = _prepared(queries, metric)
        self.metric = metric
        self.k = k
        kth = truth_dist[:, -1]
        # Both sides are float64 but summed in different orders.
        self.bound = kth + 1e-9 * (1.0 + np.abs(kth))
        self.expected = truth_dist.shape[1]

    def recall(self, ids):
        """ids: one sequence of returned ids (ints, -1 or missing for none)
        per query. An id outside the filter (pick) never counts."""
        hits = 0
        for qi, row in enumerate(ids):
            row = [i for i in row[:self.k] if 0 <= i < self.data.shape[0] and
                   (self.pick is None or self.pick(i))]
            if not row:
                continue
            x = _prepared(self.data[np.asarray(row, dtype=np.int64)], self.metric)
            diff = x - self.q64[qi]
            d = np.einsum("ij,ij->i", diff, diff)
            hits += int(np.count_nonzero(d <= self.bound[qi]))
        return hits / (len(ids) * self.expected)


def save_arrays(directory, **arrays):
    os.makedirs(directory, exist_ok=True)
    for name, a in arrays.items():
        path = os.path.join(directory, name + ".npy")
        if not os.path.exists(path):
            tmp = path + ".tmp.npy"
            np.save(tmp, a)
            os.replace(tmp, path)


def load_arrays(directory, *names):
    return [np.load(os.path.join(directory, name + ".npy")) for name in names]
