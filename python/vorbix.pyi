# Type information of the extension module `vorbix`, for type checkers and editors. The wheel
# installs it as the stub package vorbix-stubs; tests/python/test_stubs.py keeps its names,
# parameters and defaults equal to the module's. The names with a leading underscore exist only
# here: they name the shapes of the dicts that the module takes and returns.
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, Literal, Protocol, TypeAlias, TypedDict, TypeVar, final, type_check_only

import numpy as np
import numpy.typing as npt

__all__ = ["open", "VectorDatabase", "VectorDatabaseIdIterator"]

# Any float NumPy array is read; a contiguous float32 one is copied without a Python call per
# element.
_FloatArray: TypeAlias = npt.NDArray[np.floating[Any]]

@type_check_only
class _ArrayInterface(Protocol):
    # An object read as the array it gives (a pandas DataFrame or Series): by position, by rows.
    def __array__(self) -> npt.NDArray[Any]: ...

# One vector: a sequence of numbers or a one-dimensional array.
_Vector: TypeAlias = Sequence[float] | _FloatArray | _ArrayInterface
# Several vectors: a sequence of them, or a two-dimensional array read by rows.
_Vectors: TypeAlias = Sequence[_Vector] | _FloatArray | _ArrayInterface
# Ids and texts: a sequence of `str`, or an object read as the array it gives (a pandas Series).
_Strings: TypeAlias = Sequence[str] | _ArrayInterface
# A query of `search`: a vector, a text (embedded by the database's embedding function) or, in a
# multi-vector database, a list of token vectors or a two-dimensional float32 array.
_Query: TypeAlias = str | _Vector | Sequence[_Vector]
# Called once per request with every text of it; returns one vector per text.
_EmbeddingFn: TypeAlias = Callable[[list[str]], _Vectors]
# A metadata filter: {"field": value}, {"field": {"$gte": 3}}, {"$and": [...]}, ...; a dict at
# run time.
_Filter: TypeAlias = Mapping[str, Any]
# Metadata going in: a dict of JSON values (str, int, float, bool, None, list, dict), also one
# typed as the caller's own TypedDict.
_Metadata: TypeAlias = Mapping[str, Any]
# An item of `set`'s list form ("id", "vector" or "document", "metadata", "text"; "vectors" in a
# multi-vector database), a dict at run time: the list's own element type, so that a list of the
# caller's TypedDict is taken as it is.
_ItemT = TypeVar("_ItemT", bound=Mapping[str, Any])
# An element of `metadatas`: a metadata dict, or None for JSON null.
_MetadataT = TypeVar("_MetadataT", bound=Mapping[str, Any] | None)
# A JSON value as the module hands it back: a dict as a rule, but an item list may have stored
# another JSON value, and `items()` reports None for a record without metadata.
_StoredMetadata: TypeAlias = Any
# A sparse vector: {dimension: weight}, or the dimensions with their weights given apart.
_Sparse: TypeAlias = Mapping[int, float] | Sequence[int] | npt.NDArray[np.integer[Any]]
_Direction: TypeAlias = Literal["outgoing", "incoming", "both"]

@type_check_only
class _Record(TypedDict):
    id: str
    vector: list[float]
    metadata: _StoredMetadata

@type_check_only
class _SearchHit(TypedDict):
    id: str
    distance: float
    score: float
    metadata: _StoredMetadata

@type_check_only
class _ScoredHit(TypedDict):
    id: str
    score: float
    metadata: _StoredMetadata

@type_check_only
class _HybridHit(_ScoredHit, total=False):
    # Present with subscores=True; None for an id that was not among that side's candidates.
    keyword_score: float | None
    semantic_score: float | None

@type_check_only
class _Edge(TypedDict):
    from_id: str
    to_id: str
    edge_type: str
    weight: float
    metadata: _StoredMetadata

@type_check_only
class _ReachedEdge(TypedDict):
    id: str
    depth: int
    edge: _Edge

@type_check_only
class _Subgraph(TypedDict):
    node_ids: list[str]
    edges: list[_Edge]

@type_check_only
class _Info(TypedDict):
    vector_count: int
    deleted_count: int
    dimensions: int
    metric: Literal["L2", "Cosine", "InnerProduct"]
    frozen_segment_count: int
    mutable_segment_vectors: int
    vector_bytes: int
    graph_bytes: int
    total_memory_bytes: int
    wal_entries: int
    is_persistent: bool
    hnsw_m: int
    hnsw_ef_construction: int
    hnsw_ef_search: int
    quantization: bool
    segment_capacity: int

@type_check_only
class _Stats(TypedDict):
    dimensions: int
    count: int
    path: str

def open(
    path: str,
    dimensions: int = 0,
    m: int | None = None,
    ef_construction: int | None = None,
    ef_search: int | None = None,
    quantization: bool | str | None = None,
    metric: str | None = None,
    multi_vector: bool | Mapping[str, Any] | None = None,
    config: Mapping[str, Any] | None = None,
    embedding_fn: _EmbeddingFn | None = None,
    rescore: bool | None = None,
    oversample: float | None = None,
) -> VectorDatabase: ...
@final
class VectorDatabase:
    # Records
    def set(
        self,
        id_or_items: str | list[_ItemT] | None = None,
        vector: _Vector | None = None,
        metadata: _Metadata | None = None,
        *,
        ids: _Strings | None = None,
        vectors: _Vectors | None = None,
        metadatas: list[_MetadataT] | None = None,
        document: str | None = None,
        documents: _Strings | None = None,
    ) -> int: ...
    def get(self, id: str) -> _Record | None: ...
    def get_batch(self, ids: _Strings) -> list[_Record | None]: ...
    def ids(self) -> VectorDatabaseIdIterator: ...
    def items(self) -> list[_Record]: ...
    def count(self, filter: _Filter | None = None) -> int: ...
    def exists(self, id: str) -> bool: ...
    def is_empty(self) -> bool: ...
    def delete(self, ids: str | _Strings) -> int: ...
    def delete_by_filter(self, filter: _Filter) -> int: ...
    def update(
        self,
        id: str,
        vector: _Vector | None = None,
        metadata: _Metadata | None = None,
        text: str | None = None,
    ) -> None: ...
    def info(self) -> _Info: ...
    def stats(self) -> _Stats: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __contains__(self, id: str, /) -> bool: ...
    def __iter__(self) -> Iterator[_Record]: ...
    # Vector search
    def search(
        self,
        query: _Query,
        k: int,
        ef: int | None = None,
        filter: _Filter | None = None,
        max_distance: float | None = None,
        rerank: bool | None = None,
        rerank_factor: int | None = None,
    ) -> list[_SearchHit]: ...
    def search_batch(
        self,
        queries: _Vectors,
        k: int,
        ef: int | None = None,
        filter: _Filter | None = None,
        max_distance: float | None = None,
    ) -> list[list[_SearchHit]]: ...
    def _debug_search_timing(
        self, query: _Vector, k: int, n_iterations: int = 100
    ) -> dict[str, float]: ...
    # The store as a whole
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> VectorDatabase: ...
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Literal[False]: ...
    def compact(self) -> int: ...
    def optimize(self) -> int: ...
    def merge_from(self, other: VectorDatabase, key_prefix: str | None = None) -> int: ...
    @property
    def ef_search(self) -> int: ...
    @ef_search.setter
    def ef_search(self, value: int) -> None: ...
    @property
    def dimensions(self) -> int: ...
    @property
    def is_multi_vector(self) -> bool: ...
    @property
    def embedding_fn(self) -> _EmbeddingFn | None: ...
    # Collections
    def collection(self, name: str, embedding_fn: _EmbeddingFn | None = None) -> VectorDatabase: ...
    def collections(self) -> list[str]: ...
    def delete_collection(self, name: str) -> None: ...
    # Text search
    def enable_text_search(self, buffer_mb: int | None = None) -> None: ...
    def has_text_search(self) -> bool: ...
    def search_text(self, query: str, k: int) -> list[_ScoredHit]: ...
    def search_hybrid(
        self,
        query_vector: _Vector | str,
        query_text: str | None = None,
        k: int = 10,
        filter: _Filter | None = None,
        alpha: float | None = None,
        rrf_k: int | None = None,
        subscores: bool | None = None,
    ) -> list[_HybridHit]: ...
    # Sparse vectors
    def enable_sparse(self) -> None: ...
    def has_sparse(self) -> bool: ...
    def set_sparse(
        self,
        id: str,
        indices_or_dict: _Sparse,
        values: _Vector | None = None,
        metadata: _Metadata | None = None,
    ) -> None: ...
    def set_hybrid_sparse(
        self,
        id: str,
        vector: _Vector,
        indices_or_dict: _Sparse,
        values: _Vector | None = None,
        metadata: _Metadata | None = None,
    ) -> None: ...
    def sparse_search(
        self,
        indices_or_dict: _Sparse,
        values: _Vector | None = None,
        k: int = 10,
        filter: _Filter | None = None,
    ) -> list[_ScoredHit]: ...
    def hybrid_sparse_search(
        self,
        query_vector: _Vector,
        sparse_indices_or_dict: _Sparse,
        sparse_values: _Vector | None = None,
        k: int = 10,
        alpha: float = 0.5,
        filter: _Filter | None = None,
    ) -> list[_ScoredHit]: ...
    # Graph edges; an edge's metadata is any JSON value, or None for none.
    def add_edge(
        self,
        from_id: str,
        to_id: str,
        edge_type: str,
        weight: float = 1.0,
        metadata: Any = None,
    ) -> None: ...
    def add_edges(self, edges: Sequence[Mapping[str, Any]]) -> int: ...
    def remove_edge(self, from_id: str, to_id: str, edge_type: str) -> bool: ...
    def get_edge(self, from_id: str, to_id: str, edge_type: str) -> _Edge | None: ...
    def get_edges(
        self, id: str, direction: _Direction = "both", edge_type: str | None = None
    ) -> list[_Edge]: ...
    def neighbors(
        self, id: str, direction: _Direction = "outgoing", edge_type: str | None = None
    ) -> list[str]: ...
    def node_degree(
        self, id: str, direction: _Direction = "both", edge_type: str | None = None
    ) -> int: ...
    def node_ids(self) -> list[str]: ...
    def edge_count(self) -> int: ...
    def edge_types(self) -> list[str]: ...
    def traverse(
        self,
        start_id: str,
        direction: _Direction = "outgoing",
        max_depth: int = 1,
        edge_type: str | None = None,
    ) -> list[str]: ...
    def traverse_edges(
        self,
        start_id: str,
        direction: _Direction = "outgoing",
        max_depth: int = 1,
        edge_type: str | None = None,
    ) -> list[_ReachedEdge]: ...
    def expand(
        self, ids: _Strings, direction: _Direction = "outgoing", edge_type: str | None = None
    ) -> list[str]: ...
    def has_path(
        self,
        from_id: str,
        to_id: str,
        direction: _Direction = "outgoing",
        max_depth: int = 10,
        edge_type: str | None = None,
    ) -> bool: ...
    def shortest_path(
        self,
        from_id: str,
        to_id: str,
        direction: _Direction = "outgoing",
        max_depth: int = 10,
        edge_type: str | None = None,
    ) -> list[str] | None: ...
    def subgraph(
        self,
        id: str,
        max_depth: int = 1,
        direction: _Direction = "outgoing",
        edge_type: str | None = None,
    ) -> _Subgraph: ...

@final
class VectorDatabaseIdIterator:
    def __iter__(self) -> VectorDatabaseIdIterator: ...
    def __next__(self) -> str: ...
